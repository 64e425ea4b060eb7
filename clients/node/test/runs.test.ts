// How the client starts, bounds and ends the programs: the exact vector
// and nothing else, floods capped, time-outs on a stopped or stubborn
// program, publications the host stops that leave nothing, and killed runs
// that say what to sweep.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { PassThrough } from 'node:stream';
import { after, before, describe, it } from 'node:test';
import { foldergate, savegate } from 'qel-client';
import { children, names, noLeaks, onlyChild, programs, rejects, scratch, Scratch, staged, standIn, stateOf, until } from './support';

let s: Scratch;
let bin: string;

before(async () => {
    s = await scratch();
    bin = `${s.path}.bin`;
    mkdirSync(bin);
    await foldergate.check(s.fg);
    await noLeaks();
});

after(() => {
    s.remove();
    rmSync(bin, { recursive: true, force: true });
});

function withProgram(path: string, extra = {}): foldergate.Gate {
    return { ...s.fg, options: { ...programs, foldergate: path, ...extra } };
}

describe('starting', () => {
    it('passes the exact vector, an empty environment and its own session', async () => {
        const record = join(bin, 'record');
        const path = standIn(
            bin,
            'record-foldergate',
            `printf '%s\\n' "$0" "$@" > ${record}.argv\n/usr/bin/env > ${record}.env\n` +
                `cat /proc/$$/stat > ${record}.stat\necho OK`,
        );
        const protectedPaths = [`${s.path}/Private`, `${s.path}/Spaced name`];
        await foldergate.check({ ...withProgram(path), protectedPaths });
        const folder = s.fg.folder;
        assert.deepEqual(readFileSync(`${record}.argv`, 'utf8').split('\n').slice(0, -1), [
            path,
            'check',
            folder.path,
            folder.device.toString(),
            folder.inode.toString(),
            '',
            '',
            '',
            '',
            '',
            ...protectedPaths,
        ]);
        // dash sets PWD itself; nothing of the host's comes through.
        assert.deepEqual(readFileSync(`${record}.env`, 'utf8').split('\n').filter((line) => line && !line.startsWith('PWD=')), []);
        const stat = readFileSync(`${record}.stat`, 'latin1');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        assert.equal(fields[3], fields[2], 'its own session: session id = its process group');
        assert.notEqual(Number(fields[3]), process.pid);

        // Bytes that are not UTF-8 go in the hexadecimal form, every
        // argument after --hex; spawn could pass only their UTF-8.
        const bytes = Buffer.from('caf\xe9', 'latin1');
        await foldergate.read({ ...withProgram(path), protectedPaths: [`${s.path}/é`] }, bytes);
        assert.deepEqual(readFileSync(`${record}.argv`, 'latin1').split('\n').slice(0, -1), [
            path,
            '--hex',
            ...['read', folder.path, folder.device.toString(), folder.inode.toString()].map((text) => Buffer.from(text).toString('hex')),
            bytes.toString('hex'),
            '',
            '',
            '',
            '',
            Buffer.from(`${s.path}/é`).toString('hex'),
        ]);

        await foldergate.check(withProgram(path, { env: { LANG: 'C.UTF-8' } }));
        assert.deepEqual(readFileSync(`${record}.env`, 'utf8').split('\n').filter((line) => line.startsWith('LANG=')), ['LANG=C.UTF-8']);
        await noLeaks();
    });

    it("refuses what the dynamic loader reads in a host's environment, and passes the rest", async () => {
        const record = join(bin, 'loader-env');
        const path = standIn(bin, 'loader-record', `/usr/bin/env > ${record}\necho OK`);
        const refused = [
            'LD_PRELOAD', 'LD_LIBRARY_PATH', 'LD_AUDIT', 'LD_', 'GLIBC_TUNABLES', 'MALLOC_CHECK_',
            'MALLOC_ARENA_MAX', 'GCONV_PATH', 'GETCONF_DIR', 'HOSTALIASES', 'LOCALDOMAIN', 'LOCPATH',
            'NIS_PATH', 'NLSPATH', 'RESOLV_HOST_CONF', 'RES_OPTIONS', 'TMPDIR', 'TZDIR',
        ];
        for (const name of refused) {
            rmSync(record, { force: true });
            const env = { LANG: 'C.UTF-8', [name]: '/tmp/x' };
            await rejects(foldergate.check(withProgram(path, { env })), 'invalid_argument').catch((failure) => {
                throw new Error(`foldergate, ${name}: ${failure.message}`);
            });
            await rejects(savegate.check({ ...s.sg, options: { ...programs, savegate: path, env } }), 'invalid_argument');
            assert.equal(names(bin).includes('loader-env'), false, `${name}: nothing started`);
        }
        // Names that only look alike reach the program as given.
        const passed = { LDFLAGS: 'a', XLD_PRELOAD: 'b', ld_preload: 'c', MALLOC: 'd', TMPDIR2: 'e', TZ: 'UTC' };
        await foldergate.check(withProgram(path, { env: passed }));
        const seen = readFileSync(record, 'utf8').split('\n').filter((line) => line && !line.startsWith('PWD='));
        assert.deepEqual(seen.sort(), Object.entries(passed).map(([name, value]) => `${name}=${value}`).sort());
        await noLeaks();
    });

    it('reports a program that cannot be started', async () => {
        const error = await rejects(foldergate.check(withProgram(join(bin, 'missing'))), 'not_started');
        assert.equal(error.code, 'ENOENT');
        await noLeaks();
    });
});

describe('bounds', () => {
    it('caps a flood of output or errors and ends the program', async () => {
        const flood = standIn(bin, 'flood', 'exec /usr/bin/yes');
        const errors = standIn(bin, 'errors', 'exec /usr/bin/yes invalid_request >&2');
        for (const [name, call] of [
            ['check', () => foldergate.check(withProgram(flood))],
            ['read', () => foldergate.read(withProgram(flood), 'a')],
            ['list', () => foldergate.list(withProgram(flood), '', 0, 1)],
            ['stream', async () => {
                const stream = await foldergate.readStream(withProgram(flood), 'a');
                stream.on('error', () => undefined).resume();
                return stream.result;
            }],
            ['errors', () => foldergate.check(withProgram(errors))],
        ] as const) {
            const error = await rejects(call(), 'protocol').catch((failure) => {
                throw new Error(`${name}: ${failure.message}`);
            });
            assert.match(error.detail, /more/, name);
        }
        await noLeaks();
    });

    it('ends a program that outlives its time-out: SIGTERM, then SIGKILL', async () => {
        const stubborn = standIn(bin, 'stubborn', "trap '' TERM\nexec /bin/sleep 60");
        const error = await rejects(foldergate.check(withProgram(stubborn, { timeout: 200, grace: 200 })), 'timed_out');
        assert.equal(error.signal, 'SIGKILL');
        await noLeaks();
    });

    it('settles when a descendant holds the pipes after the program ended', async () => {
        const leaving = standIn(bin, 'leaving', '/bin/sleep 2 &\necho OK');
        const started = Date.now();
        await foldergate.check(withProgram(leaving, { grace: 200 }));
        assert.ok(Date.now() - started < 1900);
        await noLeaks();
    });

    it('a source too slow for the time-out: the error names the SIGTERM that ended the run', async () => {
        // The stand-in ignores SIGTERM and ends with its token once its
        // input closes, as a program does that sees the end first.
        const eof = standIn(bin, 'eof', "trap '' TERM\n/usr/bin/cat >/dev/null\necho invalid_content >&2\nexit 1");
        const gates: [string, foldergate.Gate][] = [
            ['a program that ends with its token', withProgram(eof, { timeout: 300, grace: 1000 })],
            ['foldergate', withProgram(programs.foldergate!, { timeout: 300 })],
        ];
        for (const [name, gate] of gates) {
            const source = new PassThrough();
            const trickle = setInterval(() => source.write('x'), 20);
            const error = await rejects(foldergate.stageCreate(gate, 'slow.txt', { stream: source, size: 1000 }), 'timed_out')
                .finally(() => clearInterval(trickle));
            assert.equal(error.signal, 'SIGTERM', `${name}: ${error.message}`);
            assert.equal(error.sweep, undefined, name);
        }
        const source = new PassThrough();
        const trickle = setInterval(() => source.write('x'), 20);
        const slow = savegate.stageWrite({ ...s.sg, options: { ...programs, timeout: 300 } }, 'slow.bin', { stream: source, size: 1000 }, {
            digest: '0'.repeat(64),
        });
        const error = await rejects(slow, 'timed_out').finally(() => clearInterval(trickle));
        assert.equal(error.signal, 'SIGTERM', error.message);
        assert.deepEqual(staged(s.path), []);
        await noLeaks();
    });

    it('a stopped program is continued with SIGTERM and cleans up', async () => {
        const source = new PassThrough();
        const gate = withProgram(programs.foldergate!, { timeout: 1500 });
        const staging = foldergate.stageCreate(gate, 'stopped.txt', { stream: source, size: 10 });
        const pid = await onlyChild();
        assert.ok(await until(() => staged(s.path).length === 1), 'staged before the content');
        process.kill(pid, 'SIGSTOP');
        assert.ok(await until(() => stateOf(pid) === 'T'));
        const error = await rejects(staging, 'timed_out');
        assert.equal(error.signal, 'SIGTERM');
        assert.equal(error.sweep, undefined);
        assert.deepEqual(staged(s.path), []);
        await noLeaks();
    });
});

describe('publications the host stops', () => {
    it('leave nothing behind, from a stream or from a file', async () => {
        const half = Buffer.alloc(512 * 1024, 'h');
        for (const program of ['foldergate', 'savegate'] as const) {
            const source = new PassThrough();
            const abort = new AbortController();
            const staging =
                program === 'foldergate'
                    ? foldergate.stageCreate(s.fg, 'stopped.bin', { stream: source, size: 2 * half.length }, { signal: abort.signal })
                    : savegate.stageWrite(s.sg, 'stopped.bin', { stream: source, size: 2 * half.length }, {
                          signal: abort.signal,
                          digest: '0'.repeat(64),
                      });
            source.write(half);
            assert.ok(await until(() => staged(s.path).length === 1), program);
            abort.abort();
            const error = await rejects(staging, 'stopped');
            assert.equal(error.outcome, 'not_published');
            assert.equal(error.sweep, undefined, program);
            assert.deepEqual(staged(s.path), [], program);
            assert.equal(names(s.path).includes('stopped.bin'), false, program);
        }

        const file = `${s.path}.source`;
        writeFileSync(file, Buffer.alloc(1 << 20, 'f'));
        const abort = new AbortController();
        const staging = savegate.stageWrite(s.sg, 'file.bin', { file }, {
            signal: abort.signal,
            onProgress: (sent, total) => {
                if (sent >= total / 2) abort.abort();
            },
        });
        await rejects(staging, 'stopped');
        assert.deepEqual(staged(s.path), []);
        rmSync(file);
        await rejects(foldergate.stageCreate(s.fg, 'never.bin', Buffer.from('x'), { signal: abort.signal }), 'stopped');
        await noLeaks();
    });

    it('end a streamed read, by AbortSignal or by destroying the stream', async () => {
        writeFileSync(join(s.path, 'large.bin'), Buffer.alloc(4 << 20, 'l'));
        const abort = new AbortController();
        const aborted = await foldergate.readStream(s.fg, 'large.bin', { signal: abort.signal });
        aborted.once('data', () => abort.abort());
        aborted.on('error', () => undefined);
        await rejects(aborted.result, 'stopped');

        const destroyed = await foldergate.readStream(s.fg, 'large.bin');
        destroyed.once('data', () => destroyed.destroy());
        await rejects(destroyed.result, 'stopped');
        assert.equal(destroyed.revision, undefined);
        await noLeaks();
    });
});

describe('after the commit byte', () => {
    it("the program's end says whether the file was published", async () => {
        // A stand-in that takes the content, announces it, takes the commit
        // byte and then ends as each row says.
        const rows: [string, string, string, string | undefined][] = [
            ['success', 'echo OK', 'ok', undefined],
            ['sync_failed', 'echo sync_failed >&2; exit 1', 'token', 'published'],
            ['a refusal', 'echo revision_conflict >&2; exit 1', 'token', 'not_published'],
            ['its handler', 'exit 143', 'signal_exit', 'not_published'],
            ['killed', 'kill -KILL $$', 'signaled', 'unknown'],
            ['status 0 without OK', 'exit 0', 'protocol', 'unknown'],
        ];
        for (const [name, end, kind, outcome] of rows) {
            const path = standIn(bin, 'decided', `/usr/bin/head -c "$6" >/dev/null\necho READY\n/usr/bin/head -c 1 >/dev/null\n${end}`);
            const pending = await foldergate.stageCreate(withProgram(path), 'sub/new.txt', Buffer.from('content'));
            if (kind === 'ok') {
                await pending.commit();
                continue;
            }
            const error = await rejects(pending.commit(), kind).catch((failure) => {
                throw new Error(`${name}: ${failure.message}`);
            });
            assert.equal(error.outcome, outcome, name);
            assert.deepEqual(error.sweep, kind === 'signaled' ? { program: 'foldergate', directory: 'sub', staging: undefined } : undefined, name);
        }

        // Its success line counts even when the time-out had sent SIGTERM.
        const late = standIn(
            bin,
            'late',
            `/usr/bin/head -c "$6" >/dev/null\necho READY\n/usr/bin/head -c 1 >/dev/null\n` +
                `trap 'echo OK; exit 0' TERM\nwhile :; do /bin/sleep 0.05; done`,
        );
        const pending = await foldergate.stageCreate(withProgram(late, { timeout: 200 }), 'late.txt', Buffer.from('x'));
        await pending.commit();
        await noLeaks();
    });
});

describe('handled signals', () => {
    it('end a waiting publication with nothing left, and say which', async () => {
        for (const [signal, staging] of [
            ['SIGHUP', () => foldergate.stageCreate(s.fg, 'hup.txt', Buffer.from('x'))],
            ['SIGTERM', () => savegate.stageWrite(s.sg, 'term.bin', Buffer.from('x'))],
        ] as const) {
            const pending = await staging();
            process.kill(await onlyChild(), signal);
            assert.ok(await until(() => children().length === 0), 'reaped before the decision');
            const error = await rejects(pending.commit(), 'signal_exit');
            assert.equal(error.signal, signal);
            assert.equal(error.outcome, 'not_published');
            assert.equal(error.sweep, undefined);
            assert.deepEqual(staged(s.path), [], signal);
        }
        await noLeaks();
    });
});

describe('sweep output', () => {
    it('is the removals, then the counts of entries failed and left, then the success line', async () => {
        const rows: [string, string, object | undefined][] = [
            ['foldergate', 'REMOVED 61\nFAILED 2\nLEFT 3\nOK\n', { removed: [Buffer.from('a')], failed: 2, left: 3 }],
            ['foldergate', 'FAILED 0\nLEFT 0\nOK\n', { removed: [], failed: 0, left: 0 }],
            ['savegate', 'REMOVED 61\nFAILED 2\nLEFT 3\nSAVED\n', { removed: [Buffer.from('a')], failed: 2, left: 3 }],
            ['foldergate', 'REMOVED 61\nLEFT 3\nOK\n', undefined],
            ['foldergate', 'LEFT 3\nFAILED 2\nOK\n', undefined],
            ['foldergate', 'FAILED 2\nREMOVED 61\nLEFT 3\nOK\n', undefined],
            ['foldergate', 'FAILED x\nLEFT 3\nOK\n', undefined],
            ['foldergate', 'FAILED 2\nLEFT 3\n', undefined],
            ['savegate', 'FAILED 2\nLEFT 3\nOK\n', undefined],
        ];
        for (const [program, output, expected] of rows) {
            const what = `${program}: ${JSON.stringify(output)}`;
            const path = standIn(bin, 'sweeper', `printf '${output.replaceAll('\n', '\\n')}'`);
            const options = { ...programs, [program]: path };
            const call = program === 'foldergate'
                ? foldergate.sweep({ ...s.fg, options }, '')
                : savegate.sweep({ ...s.sg, options });
            if (expected) assert.deepEqual(await call, expected, what);
            else await rejects(call, 'protocol').catch((failure) => {
                throw new Error(`${what}: ${failure.message}`);
            });
        }
        await noLeaks();
    });
});

describe('killed runs', () => {
    it('say what to sweep', async () => {
        mkdirSync(join(s.path, 'docs'));
        const pending = await foldergate.stageCreate(s.fg, 'docs/new.txt', Buffer.from('user text'));
        process.kill(await onlyChild(), 'SIGKILL');
        assert.ok(await until(() => children().length === 0), 'reaped before the decision');
        const error = await rejects(pending.commit(), 'signaled');
        assert.equal(error.signal, 'SIGKILL');
        assert.equal(error.outcome, 'not_published');
        assert.deepEqual(error.sweep, { program: 'foldergate', directory: 'docs', staging: undefined });
        const left = staged(join(s.path, 'docs'));
        assert.equal(left.length, 1, 'left with the content');

        // A sweep removes it, and leaves a live publication alone.
        const live = await foldergate.stageCreate(s.fg, 'docs/live.txt', Buffer.from('live'));
        const swept = await foldergate.sweep(s.fg, error.sweep!.directory);
        assert.deepEqual(swept, { removed: [Buffer.from(left[0]!)], failed: 0, left: 1 });
        await live.commit();
        assert.equal(readFileSync(join(s.path, 'docs/live.txt'), 'utf8'), 'live');
        assert.deepEqual(staged(join(s.path, 'docs')), []);

        const delivery = await savegate.stageWrite(s.sg, 'killed.bin', Buffer.from('attachment'));
        process.kill(await onlyChild(), 'SIGKILL');
        const killed = await rejects(delivery.abandon(), 'signaled');
        assert.deepEqual(killed.staging, delivery.staging);
        assert.deepEqual(killed.sweep?.staging, delivery.staging);
        assert.deepEqual(staged(s.path), [delivery.staging.temporary]);
        // The record kept, or lost with a crashed host: either removes it.
        assert.deepEqual(await savegate.sweep(s.sg), { removed: [Buffer.from(delivery.staging.temporary)], failed: 0, left: 0 });
        await savegate.cleanup(s.sg, killed.sweep!.staging!);
        assert.deepEqual(staged(s.path), []);

        // Killed while the content comes: the STAGING line was read.
        const source = new PassThrough();
        const staging = savegate.stageWrite(s.sg, 'midway.bin', { stream: source, size: 1 << 20 }, { digest: '0'.repeat(64) });
        source.write(Buffer.alloc(1000));
        // savegate makes payload only after it printed STAGING.
        assert.ok(await until(() => staged(s.path).length === 1 && names(join(s.path, staged(s.path)[0]!)).includes('payload')));
        process.kill(await onlyChild(), 'SIGKILL');
        const midway = await rejects(staging, 'signaled');
        assert.ok(midway.staging, 'the STAGING line came before the content');
        await savegate.cleanup(s.sg, midway.staging);
        assert.deepEqual(staged(s.path), []);
        await noLeaks();
    });
});
