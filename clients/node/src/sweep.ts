// What a sweep prints, either program: one REMOVED line per staging
// directory it removed, the count a failed call stopped, the count it left,
// then the program's success line.
import { Run } from './run';

/**
 * What a sweep did: the names of the staging directories it removed, how
 * many it could not examine, lock or remove because a call failed (an I/O
 * error: each is left as it was, or at worst emptied of its payload, and a
 * later sweep may remove it), and how many it left because they are not a
 * dead run's own (another user's, another mode, something more inside, a
 * payload that is a link or has two links, another mount, a protected
 * path) or because a live run holds them. Neither is an error of the run.
 */
export interface Swept {
    removed: Buffer[];
    failed: number;
    left: number;
}

// A REMOVED line per directory: names of up to 255 bytes, in hexadecimal.
export const sweepOutputLimit = 32768 * 520;

export function decodeName(hex: string): Buffer | undefined {
    if (hex.length === 0 || hex.length % 2 !== 0 || !/^[0-9a-f]+$/.test(hex)) return undefined;
    const name = Buffer.from(hex, 'hex');
    const text = name.toString('latin1');
    if (text === '.' || text === '..' || name.includes(0x2f) || name.includes(0)) return undefined;
    return name;
}

// The number on a line "<word> <decimal>"; undefined for any other line.
function count(line: string | undefined, word: string): number | undefined {
    const match = new RegExp(`^${word} ([0-9]+)$`).exec(line ?? '');
    return match && Number.isSafeInteger(Number(match[1])) ? Number(match[1]) : undefined;
}

export async function swept(run: Run, success: string): Promise<Swept> {
    await run.whenEnded();
    if (!run.cleanSuccess()) throw run.failure(undefined);
    const refuse = (why: string): never => {
        run.violation = why;
        throw run.failure(undefined);
    };
    const lines = run.output().toString('latin1').split('\n');
    if (lines.pop() !== '' || lines.pop() !== success) refuse('the sweep does not end with its success line');
    const left = count(lines.pop(), 'LEFT');
    const failed = count(lines.pop(), 'FAILED');
    if (left === undefined || failed === undefined) return refuse('the sweep does not end with its counts FAILED and LEFT');
    const removed: Buffer[] = [];
    for (const line of lines) {
        const name = line.startsWith('REMOVED ') ? decodeName(line.slice(8)) : undefined;
        if (!name) refuse('a sweep line that is neither REMOVED nor its counts');
        removed.push(name!);
    }
    return { removed, failed, left };
}


