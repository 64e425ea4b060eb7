// The table of program endings that every client classifies alike
// (protocol/endings.toml, generated into endings.ts; the C++ client's
// tests run the same rows): the stand-in tests/client_probe.c, built with
// the programs, ends each run one exact way.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { foldergate, Options, QelError, savegate } from 'qel-client';
import { Ending, endings } from './endings';
import { programs, scratch, Scratch } from './support';

const probe = process.env.QEL_TEST_PROBE;
if (!probe) throw new Error('QEL_TEST_PROBE names the stand-in: run the tests with npm test');

let s: Scratch;

before(async () => {
    s = await scratch();
});

after(() => s.remove());

async function run(row: Ending, options: Options): Promise<void> {
    const fg: foldergate.Gate = { ...s.fg, options };
    const sg: savegate.Gate = { ...s.sg, options };
    switch (row.call) {
        case 'fg_check':
            return foldergate.check(fg);
        case 'sg_check':
            return savegate.check(sg);
        case 'fg_list': {
            const page = await foldergate.list(fg, '', 0, 2);
            const lines = page.entries.map((e) => `${e.type === 'directory' ? 'd' : 'f'} ${e.size} ${e.name.toString('hex')}`);
            assert.deepEqual(lines, row.entries);
            assert.equal(page.next, row.next);
            assert.equal(page.more, row.more);
            return;
        }
        case 'fg_read': {
            const file = await foldergate.read(fg, 'f');
            assert.equal(file.content.length, row.size);
            return;
        }
        case 'sg_write':
            await savegate.stageWrite(sg, 'n', row.content ? Buffer.alloc(row.content, 'a') : 'abc');
            return;
        case 'fg_sweep':
        case 'sg_sweep': {
            const swept = row.call === 'fg_sweep' ? await foldergate.sweep(fg, '') : await savegate.sweep(sg);
            assert.deepEqual(
                swept.removed.map((name) => name.toString()),
                row.removed,
            );
            assert.equal(swept.failed, row.failed);
            assert.equal(swept.left, row.left);
            return;
        }
        case 'fg_commit':
            return (await foldergate.stageCreate(fg, 'n', 'abc')).commit();
        case 'sg_commit':
            return (await savegate.stageWrite(sg, 'n', 'abc')).commit();
    }
}

describe('program endings', () => {
    for (const row of endings) {
        it(`${row.call}: ${row.steps.map((step) => JSON.stringify(step.slice(0, 60))).join(' | ')}`, async () => {
            const options: Options = {
                ...programs,
                foldergate: probe,
                savegate: probe,
                env: { QEL_PROBE: row.steps.map((step) => `${step}\x1f`).join('') },
            };
            let error: unknown;
            try {
                await run(row, options);
            } catch (caught) {
                error = caught;
            }
            if (row.kind === 'ok') {
                assert.equal(error, undefined);
                return;
            }
            assert.ok(error instanceof QelError, String(error));
            assert.equal(error.kind, row.kind, error.message);
            if (row.kind === 'token') assert.equal(error.token, row.token, error.message);
            assert.equal(error.signal, row.signal, error.message);
            if (row.outcome) assert.equal(error.outcome, row.outcome, error.message);
            if (row.staging) {
                assert.ok(error.staging, error.message);
                assert.equal(error.staging.device, BigInt(row.staging[0]));
                assert.equal(error.staging.inode, BigInt(row.staging[1]));
            }
        });
    }
});
