// What every test file shares: the programs under test, fresh folders, a
// stand-in program, the children of this process, and the check that a
// test left no child and no descriptor behind.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { foldergate, grantFolder, Options, QelError, savegate } from 'qel-client';

export const programs: Options = {
    foldergate: process.env.QEL_TEST_FOLDERGATE,
    savegate: process.env.QEL_TEST_SAVEGATE,
    timeout: 10000,
    grace: 1000,
};

if (!programs.foldergate || !programs.savegate)
    throw new Error('QEL_TEST_FOLDERGATE and QEL_TEST_SAVEGATE name the programs: run the tests with npm test');

export interface Scratch {
    path: string;
    fg: foldergate.Gate;
    sg: savegate.Gate;
    remove(): void;
}

/** A fresh folder of the user running the tests, granted; `options` override the programs'. */
export async function scratch(options: Options = {}): Promise<Scratch> {
    const path = mkdtempSync(join(tmpdir(), 'qel-node-'));
    const folder = await grantFolder(path);
    const merged = { ...programs, ...options };
    return {
        path,
        fg: { folder, options: merged },
        sg: { folder, options: merged },
        remove: () => rmSync(path, { recursive: true, force: true }),
    };
}

/** An executable shell script standing in for a program. */
export function standIn(dir: string, name: string, script: string): string {
    const path = join(dir, name);
    writeFileSync(path, `#!/bin/sh\n${script}\n`);
    chmodSync(path, 0o755);
    return path;
}

/** The pids of this process's children, from /proc. */
export function children(): number[] {
    const found: number[] = [];
    for (const entry of readdirSync('/proc')) {
        if (!/^[0-9]+$/.test(entry)) continue;
        try {
            const stat = readFileSync(`/proc/${entry}/stat`, 'latin1');
            const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            if (Number(fields[1]) === process.pid) found.push(Number(entry));
        } catch {
            // Gone meanwhile.
        }
    }
    return found;
}

/** The state letter of a process ("S", "T", "Z", ...). */
export function stateOf(pid: number): string | undefined {
    try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
        return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
    } catch {
        return undefined;
    }
}

/** Waits until `condition` holds, for at most `ms`. */
export async function until(condition: () => boolean, ms = 5000): Promise<boolean> {
    const end = Date.now() + ms;
    while (!condition()) {
        if (Date.now() > end) return false;
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return true;
}

/** The one child the client started; waits for it to appear. */
export async function onlyChild(): Promise<number> {
    assert.ok(await until(() => children().length === 1), 'the program did not start');
    return children()[0]!;
}

function descriptors(): Map<string, string> {
    const open = new Map<string, string>();
    for (const fd of readdirSync('/proc/self/fd')) {
        try {
            open.set(fd, readlinkSync(`/proc/self/fd/${fd}`));
        } catch {
            // The directory's own descriptor, closed by now.
        }
    }
    return open;
}

let baseline: Map<string, string> | undefined;

/**
 * Call at the start of a test file, after one run has started Node's own
 * machinery for children (its signal pipe), and at the end of each test.
 */
export async function noLeaks(): Promise<void> {
    assert.ok(await until(() => children().length === 0), `children left: ${children().join(' ')}`);
    // Node opens its own descriptors lazily (the thread pool's, a child's
    // signal pipe): only pipes and descriptors of the tests' own files count.
    const ours = (target: string) => target.startsWith('pipe:') || target.includes('qel-node-');
    const now = descriptors();
    if (!baseline) {
        baseline = now;
        return;
    }
    const settled = await until(() => {
        const current = descriptors();
        return [...current].every(([fd, target]) => !ours(target) || baseline!.get(fd) === target);
    }, 2000);
    const left = [...descriptors()].filter(([fd, target]) => ours(target) && baseline!.get(fd) !== target);
    assert.ok(settled, `descriptors left: ${left.map(([fd, target]) => `${fd} -> ${target}`).join(', ')}`);
}

/** Rejects with a QelError of this kind (and token); returns it. */
export async function rejects(promise: Promise<unknown>, kind: string, token?: string): Promise<QelError> {
    let failure: unknown;
    try {
        await promise;
    } catch (error) {
        failure = error;
    }
    if (failure === undefined) assert.fail(`resolved, expected ${kind} ${token ?? ''}`);
    if (!(failure instanceof QelError)) assert.fail(`not a QelError: ${failure}`);
    assert.equal(failure.kind, kind, failure.message);
    if (token !== undefined) assert.equal(failure.token, token, failure.message);
    return failure;
}

/** Names in a directory, the hidden staging directories included. */
export function names(dir: string): string[] {
    return readdirSync(dir).sort();
}

export function staged(dir: string): string[] {
    return names(dir).filter((name) => name.startsWith('.qel-operation-') || name.startsWith('.qel-delivery-'));
}

export function makeDir(path: string, mode = 0o700): void {
    mkdirSync(path, { mode });
}
