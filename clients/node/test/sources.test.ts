// What the client sends: a source file changed while it is read is
// abandoned with nothing published, whichever program and however it
// changed; Pending.sent is the SHA-256 of exactly the bytes that went.
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, readFileSync, rmSync, truncateSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { PassThrough } from 'node:stream';
import { after, before, describe, it } from 'node:test';
import { digestOf, foldergate, savegate, SendOptions, Source } from 'qel-client';
import { noLeaks, rejects, scratch, Scratch, staged } from './support';

let s: Scratch;
let source: string;

before(async () => {
    s = await scratch();
    source = `${s.path}.source`;
    await foldergate.check(s.fg);
    await noLeaks();
});

after(() => {
    s.remove();
    rmSync(source, { force: true });
});

const original = Buffer.alloc(1 << 20, 'o');

interface Decidable {
    abandon(): Promise<void>;
}

describe('a source file changed while it is sent', () => {
    it('abandons the publication, nothing published, from either program', async () => {
        writeFileSync(join(s.path, 'kept.txt'), 'kept');
        const calls: [string, string, (file: Source, options: SendOptions) => Promise<Decidable>][] = [
            ['foldergate create', 'created.bin', (file, options) => foldergate.stageCreate(s.fg, 'created.bin', file, options)],
            ['foldergate replace', 'kept.txt', (file, options) => foldergate.stageReplace(s.fg, 'kept.txt', file, options)],
            ['savegate write, its digest sent after it', 'saved.bin', (file, options) => savegate.stageWrite(s.sg, 'saved.bin', file, options)],
            [
                'savegate write, the digest given',
                'given.bin',
                (file, options) => savegate.stageWrite(s.sg, 'given.bin', file, { ...options, digest: digestOf(original) }),
            ],
        ];
        const changes: [string, () => void][] = [
            ['rewritten, the same size', () => writeFileSync(source, Buffer.alloc(original.length, 'n'))],
            ['grown', () => appendFileSync(source, 'more')],
            ['cut short', () => truncateSync(source, original.length / 2)],
        ];
        for (const [call, target, start] of calls) {
            for (const [change, make] of changes) {
                const row = `${call}, ${change}`;
                writeFileSync(source, original);
                // An old modification time: the change is seen whatever the clock's tick.
                utimesSync(source, new Date('2001-01-01'), new Date('2001-01-01'));
                let changed = false;
                const onProgress = (sent: number, total: number) => {
                    if (changed || sent < total / 2) return;
                    changed = true;
                    make();
                };
                // Staged regardless would be the fault: abandoned, so that it fails rather than hangs.
                const staging = start({ file: source }, { onProgress }).then(async (pending) => {
                    await pending.abandon();
                    return pending;
                });
                const error = await rejects(staging, 'source_changed').catch((failure) => {
                    throw new Error(`${row}: ${failure.message}`);
                });
                assert.ok(changed, row);
                assert.equal(error.outcome, 'not_published', row);
                assert.match(error.detail, /is not as it was opened: its .*(size|modification time)/, row);
                assert.deepEqual(staged(s.path), [], row);
                if (target === 'kept.txt') assert.equal(readFileSync(join(s.path, target), 'utf8'), 'kept', row);
                else assert.equal(existsSync(join(s.path, target)), false, row);
            }
        }
        await noLeaks();
    });
});

describe('Pending.sent', () => {
    it('is the SHA-256 of the bytes sent: the revision the published file has', async () => {
        const bytes = Buffer.alloc(300000, 'p');
        writeFileSync(source, bytes);
        const sources: [string, () => Source][] = [
            ['a Buffer', () => bytes],
            ['a string', () => bytes.toString('latin1')],
            ['a file', () => ({ file: source })],
            [
                'a stream',
                () => {
                    const stream = new PassThrough();
                    stream.end(bytes);
                    return { stream, size: bytes.length };
                },
            ],
        ];
        for (const [name, make] of sources) {
            const given = make();
            const expected = typeof given === 'string' ? digestOf(Buffer.from(given)) : digestOf(bytes);
            const pending = await foldergate.stageCreate(s.fg, 'sent.bin', given);
            assert.equal(pending.sent, expected, name);
            await pending.commit();
            assert.equal((await foldergate.read(s.fg, 'sent.bin')).revision, pending.sent, name);
            rmSync(join(s.path, 'sent.bin'));
        }
        const delivery = await savegate.stageWrite(s.sg, 'sent.bin', { file: source });
        assert.equal(delivery.sent, digestOf(bytes));
        assert.equal(delivery.sent, delivery.receipt.digest);
        await delivery.abandon();
        await noLeaks();
    });
});
