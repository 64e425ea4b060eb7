// foldergate through the client, on real folders: every operation, the
// host's mistakes with the program's own tokens, a folder swapped and a
// file changed while the host decides, and what the client refuses itself.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, closeSync, constants, linkSync, mkdirSync, openSync, readdirSync, readFileSync, renameSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { connect, createServer, Socket } from 'node:net';
import { join } from 'node:path';
import { PassThrough, pipeline, Writable } from 'node:stream';
import { after, before, describe, it } from 'node:test';
import { digestOf, foldergate, grantFolder, QelError, resolveProtectedPath } from 'qel-client';
import { children, noLeaks, rejects, scratch, Scratch, staged } from './support';

let s: Scratch;

before(async () => {
    s = await scratch();
    await foldergate.check(s.fg);
    await noLeaks();
});

after(() => s.remove());

function mkfifo(path: string): void {
    execFileSync('/usr/bin/mkfifo', [path]);
}

describe('every operation', () => {
    it('creates, lists, reads, edits and replaces', async () => {
        mkdirSync(join(s.path, 'docs'));
        const created = await foldergate.stageCreate(s.fg, 'docs/notes.txt', Buffer.from('first\n'));
        assert.equal(created.waiting, true);
        assert.equal(staged(join(s.path, 'docs')).length, 1, 'staged beside the target while waiting');
        await created.commit();
        assert.equal(created.waiting, false);
        assert.equal(readFileSync(join(s.path, 'docs/notes.txt'), 'utf8'), 'first\n');
        assert.deepEqual(staged(join(s.path, 'docs')), []);

        // A name that is not UTF-8 comes as bytes only.
        const latin = Buffer.from([0x63, 0xe9]);
        writeFileSync(Buffer.concat([Buffer.from(join(s.path, 'docs') + '/'), latin]), 'x');
        const page = await foldergate.list(s.fg, 'docs', 0, 10);
        assert.equal(page.more, false);
        assert.equal(page.next, 2);
        const byName = new Map(page.entries.map((entry) => [entry.name.toString('hex'), entry]));
        assert.deepEqual(byName.get(Buffer.from('notes.txt').toString('hex')), {
            type: 'file',
            size: 6,
            name: Buffer.from('notes.txt'),
            text: 'notes.txt',
        });
        assert.equal(byName.get(latin.toString('hex'))?.text, undefined);
        const top = await foldergate.list(s.fg, '', 0, 1);
        assert.equal(top.entries[0]?.type, 'directory');

        const file = await foldergate.read(s.fg, 'docs/notes.txt');
        assert.equal(file.content.toString(), 'first\n');
        assert.equal(file.revision, digestOf(Buffer.from('first\n')));

        // A string is content in UTF-8, as fs.writeFile takes it.
        const edited = await foldergate.stageEdit(s.fg, 'docs/notes.txt', 'second é\n', file.revision);
        await edited.commit();
        assert.deepEqual(readFileSync(join(s.path, 'docs/notes.txt')), Buffer.from('7365636f6e6420c3a90a', 'hex'));

        const replaced = await foldergate.stageReplace(s.fg, 'docs/notes.txt', Buffer.alloc(0));
        await replaced.commit();
        assert.equal(statSync(join(s.path, 'docs/notes.txt')).size, 0);

        const dropped = await foldergate.stageCreate(s.fg, 'docs/dropped.txt', Buffer.from('no'));
        await dropped.abandon();
        await rejects(dropped.commit(), 'invalid_argument');
        assert.deepEqual(staged(join(s.path, 'docs')), []);
        await noLeaks();
    });

    it('publishes from a file and from a stream, with progress', async () => {
        const bytes = Buffer.alloc(300000, 'a');
        writeFileSync(join(s.path, 'source.bin'), bytes);
        const progress: number[] = [];
        const fromFile = await foldergate.stageCreate(s.fg, 'from-file.bin', { file: join(s.path, 'source.bin') }, {
            onProgress: (sent, total) => {
                assert.equal(total, bytes.length);
                progress.push(sent);
            },
        });
        await fromFile.commit();
        assert.deepEqual(readFileSync(join(s.path, 'from-file.bin')), bytes);
        assert.deepEqual(progress, [65536, 131072, 196608, 262144, 300000]);

        const stream = new PassThrough();
        const pending = foldergate.stageCreate(s.fg, 'from-stream.bin', { stream, size: bytes.length });
        stream.end(bytes);
        await (await pending).commit();
        assert.deepEqual(readFileSync(join(s.path, 'from-stream.bin')), bytes);
        await noLeaks();
    });

    it('streams a read to a Readable, a file, a pipe and a FIFO', async () => {
        const bytes = Buffer.alloc(1 << 20, 'r');
        writeFileSync(join(s.path, 'big.bin'), bytes);
        const revision = digestOf(bytes);

        const stream = await foldergate.readStream(s.fg, 'big.bin');
        const pieces: Buffer[] = [];
        for await (const piece of stream) pieces.push(piece as Buffer);
        assert.deepEqual(Buffer.concat(pieces), bytes);
        assert.equal(stream.revision, revision);
        assert.deepEqual(await stream.result, { size: bytes.length, revision });

        const out = join(s.path, 'copy.bin');
        const fd = openSync(out, 'w');
        try {
            assert.deepEqual(await foldergate.readTo(s.fg, 'big.bin', fd), { size: bytes.length, revision });
        } finally {
            closeSync(fd);
        }
        assert.deepEqual(readFileSync(out), bytes);

        // A FIFO read slowly: the program and the time-out are not held
        // by blocking writes, and the host's descriptor keeps its flags.
        const fifo = join(s.path, 'fifo');
        mkfifo(fifo);
        const reader = openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK);
        const writer = openSync(fifo, 'w');
        const flags = readFileSync(`/proc/self/fdinfo/${writer}`, 'latin1');
        const drained: Buffer[] = [];
        const reading = new Socket({ fd: reader, readable: true, writable: false });
        reading.on('data', (chunk) => {
            drained.push(chunk);
            reading.pause();
            setTimeout(() => reading.resume(), 1);
        });
        try {
            assert.deepEqual(await foldergate.readTo(s.fg, 'big.bin', writer), { size: bytes.length, revision });
            assert.ok(await new Promise((resolve) => {
                const poll = setInterval(() => {
                    if (Buffer.concat(drained).length === bytes.length) {
                        clearInterval(poll);
                        resolve(true);
                    }
                }, 10);
            }));
            assert.deepEqual(Buffer.concat(drained), bytes);
            assert.equal(readFileSync(`/proc/self/fdinfo/${writer}`, 'latin1').split('\n')[1], flags.split('\n')[1]);
        } finally {
            closeSync(writer);
            reading.destroy();
        }
        await noLeaks();
    });

    it('refuses a socket, bounds a descriptor that takes nothing, and passes a failed read on to pipeline', async () => {
        const server = createServer();
        await new Promise<void>((resolve) => server.listen(join(s.path, 'socket'), resolve));
        const client = connect(join(s.path, 'socket'));
        await new Promise((resolve) => client.once('connect', resolve));
        const fd = (client as unknown as { _handle: { fd: number } })._handle.fd;
        await rejects(foldergate.readTo(s.fg, 'big.bin', fd), 'invalid_argument');
        client.destroy();
        await new Promise((resolve) => server.close(resolve));

        // A FIFO nobody reads holds the call no longer than its time-out;
        // one whose reader has gone cannot be written at all.
        const fifo = join(s.path, 'unread');
        mkfifo(fifo);
        const reader = openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK);
        const writer = openSync(fifo, 'w');
        const started = Date.now();
        const quick = { ...s.fg, options: { ...s.fg.options, timeout: 300, grace: 300 } };
        await rejects(foldergate.readTo(quick, 'big.bin', writer), 'timed_out');
        assert.ok(Date.now() - started < 3000);
        closeSync(reader);
        const gone = await rejects(foldergate.readTo(s.fg, 'big.bin', writer), 'system');
        assert.equal(gone.code, 'ENXIO');
        closeSync(writer);

        const stream = await foldergate.readStream(s.fg, 'missing.bin');
        const failed = await new Promise<Error | null | undefined>((resolve) =>
            pipeline(stream, new Writable({ write: (_chunk, _encoding, done) => done() }), resolve),
        );
        assert.ok(failed instanceof QelError);
        assert.equal((failed as QelError).token, 'file_unavailable');
        await rejects(stream.result, 'token', 'file_unavailable');
        await noLeaks();
    });
});

describe("the host's mistakes", () => {
    it("give the program's token and leave the folder as it was", async () => {
        mkdirSync(join(s.path, 'Private'));
        writeFileSync(join(s.path, 'Private/pin.txt'), '1234');
        writeFileSync(join(s.path, 'kept.txt'), 'kept');
        writeFileSync(join(s.path, 'twice.txt'), 'two links');
        linkSync(join(s.path, 'twice.txt'), join(s.path, 'twice-link.txt'));
        symlinkSync('kept.txt', join(s.path, 'link.txt'));
        writeFileSync(join(s.path, 'setuid.sh'), '', { mode: 0o4755 });
        chmodSync(join(s.path, 'setuid.sh'), 0o4755);
        const guarded = { ...s.fg, protectedPaths: [`${s.path}//Private/`] };
        const other = { ...s.fg, folder: { ...s.fg.folder, inode: s.fg.folder.inode + 1n } };
        const wrong = digestOf(Buffer.from('something else'));
        const rows: [string, () => Promise<unknown>, string][] = [
            ['page size 0', () => foldergate.list(s.fg, '', 0, 0), 'invalid_request'],
            ['page size 201', () => foldergate.list(s.fg, '', 0, 201), 'invalid_request'],
            ['a path with ..', () => foldergate.read(s.fg, '../kept.txt'), 'invalid_path'],
            ['an absolute path', () => foldergate.read(s.fg, '/kept.txt'), 'invalid_path'],
            ['a missing directory', () => foldergate.list(s.fg, 'missing', 0, 10), 'folder_unavailable'],
            ['a missing file', () => foldergate.read(s.fg, 'missing.txt'), 'file_unavailable'],
            ['a symbolic link', () => foldergate.read(s.fg, 'link.txt'), 'file_unavailable'],
            ['a file with two links', () => foldergate.read(s.fg, 'twice.txt'), 'unsafe_file'],
            ['a protected file (folded spelling)', () => foldergate.read(guarded, 'Private/pin.txt'), 'protected_path'],
            ['another folder at the path', () => foldergate.check(other), 'folder_changed'],
            ['create over a file', () => foldergate.stageCreate(s.fg, 'kept.txt', Buffer.from('x')), 'filename_exists'],
            ['edit with another revision', () => foldergate.stageEdit(s.fg, 'kept.txt', Buffer.from('x'), wrong), 'revision_conflict'],
            ['replace of a missing file', () => foldergate.stageReplace(s.fg, 'gone.txt', Buffer.from('x')), 'unsafe_file'],
            ['content above 16 MiB', () => foldergate.stageCreate(s.fg, 'huge.bin', Buffer.alloc(foldergate.sizeLimit + 1)), 'file_too_large'],
            ['a set-user-ID file', () => foldergate.stageReplace(s.fg, 'setuid.sh', Buffer.from('x')), 'permissions_preservation_failed'],
            ['a stream that ends short', () => {
                const short = new PassThrough();
                short.end(Buffer.from('abc'));
                return foldergate.stageCreate(s.fg, 'short.txt', { stream: short, size: 10 });
            }, 'invalid_content'],
            // Never passed on: its input closes after the size, so it abandons.
            ['a stream that holds more than its size', () => {
                const longer = new PassThrough();
                longer.end(Buffer.from('abcdef'));
                return foldergate.stageCreate(s.fg, 'longer.txt', { stream: longer, size: 3 });
            }, 'access_revoked'],
        ];
        const before = readFileSync(join(s.path, 'kept.txt'), 'utf8');
        for (const [name, call, token] of rows) {
            const error = await rejects(call(), 'token', token).catch((failure) => {
                throw new Error(`${name}: ${failure.message}`);
            });
            assert.equal(error.program, 'foldergate', name);
            assert.equal(error.outcome, 'not_published', name);
            assert.equal(error.sweep, undefined, name);
        }
        assert.equal(readFileSync(join(s.path, 'kept.txt'), 'utf8'), before);
        assert.deepEqual(staged(s.path), []);
        await noLeaks();
    });

    it('are refused by the client before anything starts when they cannot be passed', async () => {
        const rows: [string, () => Promise<unknown>][] = [
            ['an empty protected path', () => foldergate.check({ ...s.fg, protectedPaths: [''] })],
            ['a relative protected path', () => foldergate.read({ ...s.fg, protectedPaths: ['Private'] }, 'a')],
            ['a protected path with .', () => foldergate.read({ ...s.fg, protectedPaths: [`${s.path}/./Private`] }, 'a')],
            ['a protected path with ..', () => foldergate.read({ ...s.fg, protectedPaths: [`${s.path}/x/../Private`] }, 'a')],
            ['a NUL in the path', () => foldergate.read(s.fg, 'a\0b')],
            ['a negative offset', () => foldergate.list(s.fg, '', -1, 10)],
            ['a revision in capitals', () => foldergate.stageEdit(s.fg, 'a', Buffer.from('x'), 'A'.repeat(64))],
            ['a relative program path', () => foldergate.check({ ...s.fg, options: { foldergate: 'foldergate' } })],
            ['a negative time-out', () => foldergate.check({ ...s.fg, options: { ...s.fg.options, timeout: -1 } })],
            ['a folder inode that is a number', () => foldergate.check({ ...s.fg, folder: { ...s.fg.folder, inode: 5 as unknown as bigint } })],
            ['a descriptor that is no integer', () => foldergate.readTo(s.fg, 'a', 1.5)],
        ];
        for (const [name, call] of rows) {
            const started = children().length;
            await rejects(call(), 'invalid_argument').catch((failure) => {
                throw new Error(`${name}: ${failure.message}`);
            });
            assert.equal(children().length, started, name);
        }
        await noLeaks();
    });
});

describe('granting', () => {
    it('walks without following links and keeps the canonical path', async () => {
        mkdirSync(join(s.path, 'real'));
        symlinkSync('real', join(s.path, 'linked'));
        writeFileSync(join(s.path, 'plain'), '');
        const folder = await grantFolder(`${s.path}//real/`);
        assert.equal(folder.path, `${s.path}/real`);
        assert.equal(folder.inode, BigInt(statSync(join(s.path, 'real')).ino));
        for (const [path, code] of [
            [`${s.path}/linked`, 'ELOOP'],
            [`${s.path}/linked/x`, 'ELOOP'],
            [`${s.path}/plain`, 'ENOTDIR'],
            [`${s.path}/missing`, 'ENOENT'],
        ] as const) {
            const error = await rejects(grantFolder(path), 'system');
            assert.equal(error.code, code, path);
        }
        for (const path of ['relative', '', `${s.path}/../x`, `${s.path}/./real`, `${s.path}/a\0b`])
            await rejects(grantFolder(path), 'invalid_argument');
        await noLeaks();
    });
});

describe('protected paths the user chose', () => {
    it('are taken once with their links followed; a link passed as it is fails every run', async () => {
        const base = join(s.path, 'chosen');
        mkdirSync(join(base, 'Keys'), { recursive: true });
        writeFileSync(join(base, 'Keys/pin.txt'), '1234');
        mkdirSync(join(base, 'Private'));
        writeFileSync(join(base, 'Private/open.txt'), 'open');
        writeFileSync(join(base, 'file'), 'x');
        symlinkSync('Keys', join(base, '.keys'));
        symlinkSync('.keys', join(base, 'chain'));
        symlinkSync(join(base, 'Keys'), join(base, 'absolute'));
        symlinkSync('Later', join(base, 'later'));
        symlinkSync('loop2', join(base, 'loop1'));
        symlinkSync('loop1', join(base, 'loop2'));
        for (const [path, resolved] of [
            [`${base}/.keys`, `${base}/Keys`],
            [`${base}/chain/pin.txt`, `${base}/Keys/pin.txt`],
            [`/${base}/./absolute/`, `${base}/Keys`],
            [`${base}/Keys/../Private`, `${base}/Private`],
            [`${base}/later`, `${base}/Later`],
            [`${base}/missing/x/../y`, `${base}/missing/y`],
            [`${base}/missing/../.keys`, `${base}/Keys`],
            ['/', '/'],
        ])
            assert.equal(await resolveProtectedPath(path), resolved, path);
        assert.deepEqual(await resolveProtectedPath(Buffer.from(`${base}/.keys`)), Buffer.from(`${base}/Keys`));
        for (const [path, code] of [[`${base}/loop1`, 'ELOOP'], [`${base}/file/x`, 'ENOTDIR']]) {
            const error = await rejects(resolveProtectedPath(path), 'system');
            assert.equal(error.code, code, path);
        }
        for (const path of ['relative', '', `${base}/a\0b`]) await rejects(resolveProtectedPath(path), 'invalid_argument');

        const folder = await grantFolder(base);
        await rejects(foldergate.read({ folder, protectedPaths: [`${base}/.keys`], options: s.fg.options }, 'Private/open.txt'),
            'token', 'invalid_request');
        const gate = { folder, protectedPaths: [await resolveProtectedPath(`${base}/.keys`)], options: s.fg.options };
        await rejects(foldergate.read(gate, 'Keys/pin.txt'), 'token', 'protected_path');
        assert.equal((await foldergate.read(gate, 'Private/open.txt')).content.toString(), 'open');
        await noLeaks();
    });
});

describe('while the host decides', () => {
    it('a swapped folder is refused with folder_changed and nothing is published', async () => {
        const t = await scratch();
        try {
            const pending = await foldergate.stageCreate(t.fg, 'new.txt', Buffer.from('content'));
            renameSync(t.path, `${t.path}.moved`);
            mkdirSync(t.path);
            const error = await rejects(pending.commit(), 'token', 'folder_changed');
            assert.equal(error.outcome, 'not_published');
            assert.deepEqual(staged(`${t.path}.moved`), []);
            assert.deepEqual(staged(t.path), []);
        } finally {
            t.remove();
            execFileSync('/bin/rm', ['-rf', `${t.path}.moved`]);
        }
        await noLeaks();
    });

    it('a file changed under an edit is a revision conflict', async () => {
        writeFileSync(join(s.path, 'shared.txt'), 'original');
        const { revision } = await foldergate.read(s.fg, 'shared.txt');
        const pending = await foldergate.stageEdit(s.fg, 'shared.txt', Buffer.from('mine'), revision);
        writeFileSync(join(s.path, 'shared.txt'), 'theirs');
        const error = await rejects(pending.commit(), 'token', 'revision_conflict');
        assert.equal(error.outcome, 'not_published');
        assert.equal(readFileSync(join(s.path, 'shared.txt'), 'utf8'), 'theirs');
        await rejects(foldergate.stageEdit(s.fg, 'shared.txt', Buffer.from('mine'), revision), 'token', 'revision_conflict');
        assert.deepEqual(staged(s.path), []);
        await noLeaks();
    });
});

describe('names that are bytes', () => {
    it('list, read, stream, edit, replace, create and sweep names that are not UTF-8, hold a newline or are 255 bytes long', async () => {
        const at = (...parts: (string | Buffer)[]) => Buffer.concat(parts.map((part) => Buffer.from(part)));
        const dir = Buffer.from('d\xe9', 'latin1');
        mkdirSync(at(s.path, '/', dir));
        const names = [
            Buffer.from('bad\xff\xfe.txt', 'latin1'),
            Buffer.from('line\nbreak.txt'),
            at('n'.repeat(253), Buffer.from([0xc3, 0x28])), // 255 bytes, an invalid sequence at the end
        ];
        assert.equal(names[2]!.length, 255);
        for (const name of names) writeFileSync(at(s.path, '/', dir, '/', name), at('was ', name));

        const page = await foldergate.list(s.fg, dir, 0, 10);
        const listed = page.entries.map((entry) => entry.name.toString('hex')).sort();
        assert.deepEqual(listed, names.map((name) => name.toString('hex')).sort());
        for (const entry of page.entries) {
            // A listed name goes back into every call as it came.
            const path = at(dir, '/', entry.name);
            const file = await foldergate.read(s.fg, path);
            assert.deepEqual(file.content, at('was ', entry.name));
            const stream = await foldergate.readStream(s.fg, new Uint8Array(path));
            const pieces: Buffer[] = [];
            for await (const piece of stream) pieces.push(piece as Buffer);
            assert.deepEqual(Buffer.concat(pieces), file.content);
            const copy = join(s.path, 'copy.bin');
            const fd = openSync(copy, 'w');
            try {
                assert.equal((await foldergate.readTo(s.fg, path, fd)).revision, file.revision);
            } finally {
                closeSync(fd);
            }
            await (await foldergate.stageEdit(s.fg, path, at('edited ', entry.name), file.revision)).commit();
            assert.deepEqual(readFileSync(at(s.path, '/', path)), at('edited ', entry.name));
            await (await foldergate.stageReplace(s.fg, path, 'replaced')).commit();
            assert.equal(readFileSync(at(s.path, '/', path), 'utf8'), 'replaced');
        }
        const created = at(dir, '/', Buffer.from('new\xff', 'latin1'));
        await (await foldergate.stageCreate(s.fg, created, { file: at(s.path, '/', dir, '/', names[0]!) })).commit();
        assert.equal(readFileSync(at(s.path, '/', created), 'utf8'), 'replaced');
        assert.deepEqual(await foldergate.sweep(s.fg, dir), { removed: [], failed: 0, left: 0 });

        // A failed publication names its directory in the form it was given.
        const failed = await rejects(foldergate.stageCreate(s.fg, created, 'again'), 'token', 'filename_exists');
        assert.equal(failed.sweep, undefined);
        const guarded = { ...s.fg, protectedPaths: [at(s.path, '//', dir, '/')] };
        await rejects(foldergate.read(guarded, at(dir, '/', names[0]!)), 'token', 'protected_path');
        const left = readdirSync(at(s.path, '/', dir), { encoding: 'buffer' }).filter((entry) => entry.toString('latin1').startsWith('.qel-'));
        assert.deepEqual(left, []);

        // A granted folder whose path is not UTF-8 stays bytes.
        const folder = await grantFolder(at(s.path, '/', dir));
        assert.ok(Buffer.isBuffer(folder.path));
        assert.deepEqual(folder.path, at(s.path, '/', dir));
        const inside = await foldergate.list({ ...s.fg, folder }, '', 0, 10);
        assert.equal(inside.entries.length, names.length + 1);
        await noLeaks();
    });

    it('refuse what cannot be passed exactly', async () => {
        const rows: [string, () => Promise<unknown>][] = [
            ['a lone surrogate', () => foldergate.read(s.fg, 'a\udcffb')],
            ['a NUL byte in bytes', () => foldergate.read(s.fg, Buffer.from('a\0b'))],
            ['a protected path with a NUL byte', () => foldergate.check({ ...s.fg, protectedPaths: [Buffer.from('/a\0b')] })],
            ['a relative protected path as bytes', () => foldergate.read({ ...s.fg, protectedPaths: [Buffer.from('x/y')] }, 'a')],
            ['a protected path with .. as bytes', () => foldergate.read({ ...s.fg, protectedPaths: [Buffer.from('/x/../y')] }, 'a')],
            ['a path that is a number', () => foldergate.read(s.fg, 5 as unknown as string)],
        ];
        for (const [name, call] of rows) {
            const started = children().length;
            await rejects(call(), 'invalid_argument').catch((failure) => {
                throw new Error(`${name}: ${failure.message}`);
            });
            assert.equal(children().length, started, name);
        }
        await rejects(grantFolder(Buffer.from('relative')), 'invalid_argument');
        await noLeaks();
    });
});
