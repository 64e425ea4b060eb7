// savegate through the client, on real folders: a delivery from memory, a
// file and a stream, verify and cleanup, the host's mistakes with the
// program's own tokens, and streams that hold more or less than declared.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, rmdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { PassThrough, Readable } from 'node:stream';
import { after, before, describe, it } from 'node:test';
import { digestOf, grantFolder, jsonReplacer, jsonReviver, savegate } from 'qel-client';
import { names, noLeaks, rejects, scratch, Scratch, staged } from './support';

let s: Scratch;

before(async () => {
    s = await scratch();
    await savegate.check(s.sg);
    await noLeaks();
});

after(() => s.remove());

describe('deliveries', () => {
    it('save from memory, a file and a stream, and verify', async () => {
        const bytes = Buffer.alloc(200000, 'd');
        const fromMemory = await savegate.stageWrite(s.sg, 'memory.bin', bytes);
        assert.ok(fromMemory.staging.temporary.startsWith('.qel-delivery-'));
        assert.deepEqual(staged(s.path), [fromMemory.staging.temporary]);
        assert.equal(fromMemory.receipt.digest, digestOf(bytes));
        assert.equal(fromMemory.receipt.size, bytes.length);
        await fromMemory.commit();
        assert.deepEqual(readFileSync(join(s.path, 'memory.bin')), bytes);
        await savegate.verify(s.sg, fromMemory.receipt);

        const source = `${s.path}.source`;
        writeFileSync(source, bytes);
        const sent: number[] = [];
        const fromFile = await savegate.stageWrite(s.sg, 'file.bin', { file: source }, {
            onProgress: (done) => sent.push(done),
        });
        await fromFile.commit();
        assert.equal(sent.at(-1), bytes.length);
        await savegate.verify(s.sg, fromFile.receipt);
        rmSync(source);

        const stream = new PassThrough();
        const staging = savegate.stageWrite(s.sg, 'stream.bin', { stream, size: bytes.length }, { digest: digestOf(bytes) });
        stream.end(bytes);
        const fromStream = await staging;
        await fromStream.commit();
        await savegate.verify(s.sg, fromStream.receipt);

        // A string is its UTF-8 bytes, never a path to read.
        const text = await savegate.stageWrite(s.sg, 'text.txt', '/etc/passwd é');
        assert.equal(text.receipt.size, 14);
        assert.equal(text.receipt.digest, digestOf(Buffer.from('/etc/passwd é')));
        await text.commit();
        assert.equal(readFileSync(join(s.path, 'text.txt'), 'utf8'), '/etc/passwd é');

        const dropped = await savegate.stageWrite(s.sg, 'dropped.bin', Buffer.from('no'));
        await dropped.abandon();
        await savegate.cleanup(s.sg, dropped.staging); // already gone: still success
        assert.deepEqual(staged(s.path), []);
        await noLeaks();
    });

    it("give the program's token for the host's mistakes", async () => {
        writeFileSync(join(s.path, 'taken.bin'), 'taken');
        mkdirSync(join(s.path, '.qel-delivery-x'));
        symlinkSync('.qel-delivery-x', join(s.path, '.qel-delivery-link'));
        const saved = await savegate.stageWrite(s.sg, 'receipt.bin', Buffer.from('saved'));
        await saved.commit();
        const rows: [string, () => Promise<unknown>, string][] = [
            ['a hidden name', () => savegate.stageWrite(s.sg, '.hidden', Buffer.from('x')), 'invalid_filename'],
            ['a name with a slash', () => savegate.stageWrite(s.sg, 'a/b', Buffer.from('x')), 'invalid_filename'],
            ['the wrong digest from the sender', () => savegate.stageWrite(s.sg, 'x.bin', Buffer.from('x'), { digest: digestOf(Buffer.from('y')) }), 'hash_mismatch'],
            ['another folder at the path', () => savegate.check({ ...s.sg, folder: { ...s.sg.folder, device: s.sg.folder.device + 1n } }), 'folder_changed'],
            ['a receipt of a missing file', () => savegate.verify(s.sg, { ...saved.receipt, name: 'missing.bin' }), 'receipt_missing'],
            ['a receipt of another file', () => savegate.verify(s.sg, { ...saved.receipt, name: 'taken.bin' }), 'receipt_mismatch'],
            ['a receipt with another size', () => savegate.verify(s.sg, { ...saved.receipt, size: 4 }), 'size_mismatch'],
            ['a staging record of another directory', () => savegate.cleanup(s.sg, { temporary: '.qel-delivery-x', device: 1n, inode: 1n }), 'folder_changed'],
            ['a staging name that is a link', () => savegate.cleanup(s.sg, { temporary: '.qel-delivery-link', device: 1n, inode: 1n }), 'staging_changed'],
            ['a staging name without the prefix', () => savegate.cleanup(s.sg, { temporary: 'x', device: 1n, inode: 1n }), 'invalid_temporary'],
            ['a relative folder path', () => savegate.check({ ...s.sg, folder: { ...s.sg.folder, path: 'relative' } }), 'invalid_folder'],
            ['more than 100 MiB', () => savegate.stageWrite(s.sg, 'huge.bin', { stream: new PassThrough(), size: savegate.sizeLimit + 1 }, { digest: '0'.repeat(64) }), 'invalid_size'],
        ];
        for (const [name, call, token] of rows) {
            const error = await rejects(call(), 'token', token).catch((failure) => {
                throw new Error(`${name}: ${failure.message}`);
            });
            assert.equal(error.outcome, 'not_published', name);
        }
        rmdirSync(join(s.path, '.qel-delivery-x'));
        rmSync(join(s.path, '.qel-delivery-link'));
        // The file exists: found at the exclusive rename, after the content.
        const late = await savegate.stageWrite(s.sg, 'taken.bin', Buffer.from('new'));
        const error = await rejects(late.commit(), 'token', 'filename_exists');
        assert.equal(error.outcome, 'not_published');
        assert.equal(readFileSync(join(s.path, 'taken.bin'), 'utf8'), 'taken');
        assert.deepEqual(staged(s.path), []);
        await noLeaks();
    });

    it('refuse a folder other users may write', async () => {
        const t = await scratch();
        try {
            chmodSync(t.path, 0o777);
            await rejects(savegate.check(t.sg), 'token', 'unsafe_folder_permissions');
        } finally {
            t.remove();
        }
        await noLeaks();
    });
});

describe('names that are bytes', () => {
    it('save a name that is not UTF-8, and its records survive JSON storage', async () => {
        const name = Buffer.concat([Buffer.from('caf\xe9 ', 'latin1'), Buffer.alloc(230, 'x'), Buffer.from([0xff, 0xfe])]);
        const pending = await savegate.stageWrite(s.sg, new Uint8Array(name), 'bytes');
        assert.ok(Buffer.isBuffer(pending.receipt.name));
        assert.deepEqual(pending.receipt.name, name);
        // Stored as soon as READY came, before the decision.
        const stored = JSON.stringify({ staging: pending.staging, receipt: pending.receipt }, jsonReplacer);
        assert.throws(() => JSON.stringify(pending.receipt), TypeError);
        await pending.commit();
        const restored = JSON.parse(stored, jsonReviver);
        assert.deepEqual(restored, { staging: pending.staging, receipt: pending.receipt });
        assert.deepEqual(readFileSync(Buffer.concat([Buffer.from(s.path + '/'), name])), Buffer.from('bytes'));
        await savegate.verify(s.sg, restored.receipt);
        await savegate.cleanup(s.sg, restored.staging);

        const text = await savegate.stageWrite(s.sg, 'plain é.txt', 'text');
        assert.equal(text.receipt.name, 'plain é.txt');
        await text.commit();
        await savegate.verify(s.sg, JSON.parse(JSON.stringify(text.receipt, jsonReplacer), jsonReviver));

        // A folder whose path is not UTF-8, stored and taken back.
        const path = Buffer.concat([Buffer.from(s.path + '/'), Buffer.from('f\xff', 'latin1')]);
        mkdirSync(path, { mode: 0o700 });
        const folder = JSON.parse(JSON.stringify(await grantFolder(path), jsonReplacer), jsonReviver);
        await savegate.check({ ...s.sg, folder });
        await rejects(savegate.stageWrite(s.sg, Buffer.from('a\nb'), 'x'), 'token', 'invalid_filename');
        await rejects(savegate.stageWrite(s.sg, 'a\udcff', 'x'), 'invalid_argument');
        rmSync(path, { recursive: true });
        rmSync(Buffer.concat([Buffer.from(s.path + '/'), name]));
        await noLeaks();
    });
});

describe('streamed sources', () => {
    it('are saved in one pass without a digest, and must hold exactly their size', async () => {
        const bytes = Buffer.alloc(100000, 's');
        const unsent = new PassThrough();
        const oneRead = savegate.stageWrite(s.sg, 'nodigest.bin', { stream: unsent, size: bytes.length });
        unsent.end(bytes);
        const delivered = await oneRead;
        assert.equal(delivered.receipt.digest, digestOf(bytes));
        assert.equal(delivered.sent, digestOf(bytes));
        await delivered.commit();
        assert.deepEqual(readFileSync(join(s.path, 'nodigest.bin')), bytes);
        await savegate.verify(s.sg, delivered.receipt);
        rmSync(join(s.path, 'nodigest.bin'));

        // Without a digest a wrong length never gets one: savegate finds
        // its input ending where the digest should be.
        for (const [row, given, detail] of [
            ['longer', Buffer.concat([bytes, Buffer.from('more')]), /more than its size of 100000 bytes/],
            ['shorter', bytes.subarray(1), /ended after 99999 of 100000 bytes/],
        ] as const) {
            const stream = new PassThrough();
            const staging = savegate.stageWrite(s.sg, `${row}.bin`, { stream, size: bytes.length });
            stream.end(given);
            const error = await rejects(staging, 'token', 'size_mismatch');
            assert.match(error.detail, detail, row);
            assert.equal(error.outcome, 'not_published');
        }

        const longer = new PassThrough();
        const staging = savegate.stageWrite(s.sg, 'longer.bin', { stream: longer, size: bytes.length }, { digest: digestOf(bytes) });
        longer.end(Buffer.concat([bytes, Buffer.from('more')]));
        // The program had started: it abandons with its token once its
        // input closes after the declared size.
        const extra = await rejects(staging, 'token', 'cancelled');
        assert.match(extra.detail, /more than its size of 100000 bytes/);
        assert.equal(extra.outcome, 'not_published');

        const shorter = new PassThrough();
        const short = savegate.stageWrite(s.sg, 'shorter.bin', { stream: shorter, size: bytes.length }, { digest: digestOf(bytes) });
        shorter.end(bytes.subarray(1));
        await rejects(short, 'token', 'size_mismatch');

        // An object-mode stream gives no bytes: refused, never thrown at the host.
        const objects = Readable.from([{ not: 'bytes' }]);
        await rejects(savegate.stageWrite(s.sg, 'objects.bin', { stream: objects, size: 8 }, { digest: digestOf(bytes) }), 'invalid_argument');

        assert.deepEqual(staged(s.path), []);
        assert.equal(names(s.path).includes('longer.bin'), false);
        assert.equal(names(s.path).includes('shorter.bin'), false);
        await noLeaks();
    });
});
