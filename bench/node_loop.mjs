// The Node host's event-loop delay while it saves a delivery through the
// client, against the same host writing the same stream to a file itself
// (stream.pipeline, then fsync), in interleaved runs of one process.
//
//   node bench/node_loop.mjs CLIENT SAVEGATE FOLDER DELIVERY DIGEST RUNS [CHUNK]
//
// CLIENT is the compiled client's entry (clients/node/dist/index.js);
// FOLDER a granted folder; DELIVERY the file streamed (its SHA-256 is
// DIGEST), read in CHUNK bytes at a time (default 65536, as
// fs.createReadStream reads). Prints one line of key=value fields: the median over runs of
// each side's p99 delay, their ratio, and each side's largest delay.
import { createReadStream, createWriteStream, rmSync, statSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { pipeline } from 'node:stream/promises';

const [clientPath, savegatePath, folderPath, delivery, digest, runsText, chunkText] = process.argv.slice(2);
const { grantFolder, savegate } = createRequire(import.meta.url)(clientPath);
const runs = Number(runsText);
const size = statSync(delivery).size;
const source = () => createReadStream(delivery, { highWaterMark: Number(chunkText ?? 65536) });
const gate = { folder: await grantFolder(folderPath), options: { savegate: savegatePath } };
const saved = join(folderPath, 'loop.bin');
const copy = join(folderPath, 'loop-copy.bin');

// The delay sampled every millisecond while `work` runs, in milliseconds.
async function delays(work) {
    const histogram = monitorEventLoopDelay({ resolution: 1 });
    histogram.enable();
    // The histogram records from its second tick on: what the call does
    // synchronously must come after it.
    await new Promise((resolve) => setTimeout(resolve, 5));
    await work();
    histogram.disable();
    return { p99: histogram.percentile(99) / 1e6, max: histogram.max / 1e6 };
}

async function client() {
    const pending = await savegate.stageWrite(gate, 'loop.bin', { stream: source(), size }, { digest });
    await pending.commit();
}

// fsync flushes the file's data whichever descriptor it is called on.
async function baseline() {
    await pipeline(source(), createWriteStream(copy));
    const handle = await open(copy, 'r');
    try {
        await handle.sync();
    } finally {
        await handle.close();
    }
}

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const a = [];
const b = [];
// One untimed pair first: the file in the page cache, the code compiled.
for (let i = -1; i < runs; i++) {
    // Alternate which side goes first, so that neither always follows the other.
    const order = i % 2 === 0 ? [[client, a], [baseline, b]] : [[baseline, b], [client, a]];
    for (const [work, into] of order) {
        rmSync(saved, { force: true });
        rmSync(copy, { force: true });
        const measured = await delays(work);
        if (i >= 0) into.push(measured);
    }
}
rmSync(saved, { force: true });
rmSync(copy, { force: true });

const aP99 = median(a.map((m) => m.p99));
const bP99 = median(b.map((m) => m.p99));
const fixed = (value) => value.toFixed(3);
console.log(
    [
        `ratio=${(aP99 / bP99).toFixed(4)}`,
        `a_p99_ms=${fixed(aP99)}`,
        `b_p99_ms=${fixed(bP99)}`,
        `a_max_ms=${fixed(Math.max(...a.map((m) => m.max)))}`,
        `b_max_ms=${fixed(Math.max(...b.map((m) => m.max)))}`,
        `a_p99s=${a.map((m) => fixed(m.p99)).join(',')}`,
        `b_p99s=${b.map((m) => fixed(m.p99)).join(',')}`,
    ].join(' '),
);
