// A host's two jobs, as an Electron main process would do them: save a
// received attachment with savegate, streamed from the file it arrived
// in, and edit a note with foldergate. Prints the peak resident size: the
// 100 MiB attachment never sits in memory.
//
//   node save-and-edit.mjs FOLDER [SIZE_MIB]
//
// FOLDER must belong to the user running this (savegate trusts no other).
// QEL_FOLDERGATE and QEL_SAVEGATE name the programs when they are not
// installed in /usr/libexec/qel.
import { open, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { foldergate, grantFolder, jsonReplacer, jsonReviver, QelError, savegate } from 'qel-client';

const [folderPath, sizeText = '100'] = process.argv.slice(2);
if (!folderPath) {
    console.error('usage: node save-and-edit.mjs FOLDER [SIZE_MIB]');
    process.exit(2);
}
const options = {};
if (process.env.QEL_FOLDERGATE) options.foldergate = process.env.QEL_FOLDERGATE;
if (process.env.QEL_SAVEGATE) options.savegate = process.env.QEL_SAVEGATE;

// The attachment as a chat client receives it: a file in its own cache.
async function receive(path, mib) {
    const file = await open(path, 'w', 0o600);
    const piece = Buffer.alloc(1 << 20);
    for (let i = 0; i < mib; i++) {
        piece.fill(i & 0xff);
        await file.write(piece);
    }
    await file.close();
}

async function main() {
    // Granted once, when the user picks the folder; kept with the settings.
    const folder = await grantFolder(folderPath);

    const attachment = join(tmpdir(), `attachment-${process.pid}.bin`);
    await receive(attachment, Number(sizeText));
    try {
        const gate = { folder, options };
        let shown = 0;
        const pending = await savegate.stageWrite(gate, 'attachment.bin', { file: attachment }, {
            onProgress: (sent, total) => {
                const percent = Math.floor((100 * sent) / total);
                if (percent >= shown + 25 || sent === total) {
                    shown = percent;
                    console.log(`sent ${percent}%`);
                }
            },
        });
        // READY has come: both records are kept now, before the decision.
        // Should the host die from here on, the staging record cleans up
        // and the receipt tells whether the file was published.
        const kept = JSON.stringify({ staging: pending.staging, receipt: pending.receipt }, jsonReplacer);
        console.log(`staged as ${pending.staging.temporary}`);
        await pending.commit();
        await savegate.verify(gate, JSON.parse(kept, jsonReviver).receipt);
        console.log(`saved attachment.bin, ${pending.receipt.size} bytes, sha256 ${pending.receipt.digest}`);
    } finally {
        await rm(attachment, { force: true });
    }

    const gate = { folder, protectedPaths: [`${folder.path}/Private`], options };
    const note = 'notes.txt';
    let revision;
    try {
        ({ revision } = await foldergate.read(gate, note));
    } catch (error) {
        if (!(error instanceof QelError) || error.token !== 'file_unavailable') throw error;
        await (await foldergate.stageCreate(gate, note, Buffer.from('first line\n'))).commit();
        ({ revision } = await foldergate.read(gate, note));
    }
    const { content } = await foldergate.read(gate, note);
    const edited = Buffer.concat([content, Buffer.from(`edited at ${new Date().toISOString()}\n`)]);
    // The user confirms here; edit goes ahead only if nobody changed the note meanwhile.
    const pending = await foldergate.stageEdit(gate, note, edited, revision);
    await pending.commit();
    console.log(`edited ${note}:`);
    process.stdout.write((await foldergate.read(gate, note)).content);

    console.log(`peak resident size: ${Math.round(process.resourceUsage().maxRSS / 1024)} MiB`);
}

main().catch((error) => {
    console.error(error instanceof QelError ? `${error.kind}: ${error.message}` : error);
    process.exit(1);
});
