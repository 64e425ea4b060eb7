// A program that cannot be ended: foldergate walks into a FUSE file system
// whose server takes its request and never answers, so that the program
// sleeps where not even SIGKILL ends it. The call must settle all the same
// (timed_out), and the program go once the connection is aborted. Needs
// root, for /dev/fuse and the mount; the runner gives it a private mount
// namespace.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, read, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { foldergate, grantFolder } from 'qel-client';
import { children, noLeaks, onlyChild, programs, rejects, stateOf, until } from './support';

const root = process.getuid?.() === 0;

// FUSE_INIT is the only request answered: protocol 7.31, nothing offered.
const fuseInit = 26;

function serve(fd: number): Promise<void> {
    const buffer = Buffer.alloc((1 << 20) + 4096);
    return new Promise((resolve) => {
        const next = () =>
            read(fd, buffer, 0, buffer.length, null, (error) => {
                if (error) return resolve(); // the connection was aborted
                if (buffer.readUInt32LE(4) === fuseInit) {
                    const reply = Buffer.alloc(16 + 64);
                    reply.writeUInt32LE(reply.length, 0);
                    reply.writeBigUInt64LE(buffer.readBigUInt64LE(8), 8);
                    reply.writeUInt32LE(7, 16);
                    reply.writeUInt32LE(31, 20);
                    reply.writeUInt32LE(4096, 36);
                    writeSync(fd, reply);
                }
                next();
            });
        next();
    });
}

describe('a program that cannot be ended', { skip: root ? false : 'needs root to mount a FUSE file system' }, () => {
    let base: string;

    before(async () => {
        base = mkdtempSync(join(tmpdir(), 'qel-node-fuse.'));
        await foldergate.check({ folder: await grantFolder(base), options: programs });
        await noLeaks();
    });

    it('settles with timed_out and leaves the program to Node', { timeout: 20000 }, async (t) => {
        const mountpoint = join(base, 'stuck');
        mkdirSync(mountpoint);
        let fuse: number;
        try {
            fuse = openSync('/dev/fuse', 'r+');
        } catch (error) {
            t.skip(`no FUSE device here: ${(error as Error).message}`);
            return;
        }
        const mounted = spawnSync(
            '/usr/bin/mount',
            ['-i', '-t', 'fuse', '-o', 'fd=3,rootmode=40000,user_id=0,group_id=0', 'qel-test', mountpoint],
            { stdio: ['ignore', 'inherit', 'pipe', fuse] },
        );
        if (mounted.status !== 0) {
            closeSync(fuse);
            t.skip(`a FUSE file system cannot be mounted here: ${mounted.stderr}`);
            return;
        }
        const served = serve(fuse);
        try {
            const gate = { folder: await grantFolder(base), options: { ...programs, timeout: 300, grace: 300 } };
            const started = Date.now();
            const listing = foldergate.list(gate, 'stuck', 0, 10);
            const pid = await onlyChild();
            const error = await rejects(listing, 'timed_out');
            assert.match(error.detail, /could not be ended/);
            assert.equal(error.signal, undefined);
            assert.ok(Date.now() - started < 5000, 'settled within time-out and two grace periods');
            assert.equal(stateOf(pid), 'D', 'still in the file system after SIGKILL');
        } finally {
            // A forced unmount aborts the connection: the program's request
            // fails, it dies of the SIGKILL it already has, Node reaps it.
            spawnSync('/usr/bin/umount', ['-f', mountpoint]);
            await served;
            closeSync(fuse);
            spawnSync('/usr/bin/umount', ['-l', mountpoint]);
        }
        assert.ok(await until(() => children().length === 0), 'reaped once it could die');
        rmSync(base, { recursive: true, force: true });
        await noLeaks();
    });
});
