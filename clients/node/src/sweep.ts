// What a sweep prints, either program: one REMOVED line per staging
// directory it removed, the count it left, then the program's success line.
import { Run } from './run';

/**
 * What a sweep did: the names of the staging directories it removed, and
 * how many it left because they are not a dead run's own (another user's,
 * another mode, something more inside, a payload that is a link or has two
 * links) or because a live run holds them. Leaving one is not an error.
 */
export interface Swept {
    removed: Buffer[];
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

export async function swept(run: Run, success: string): Promise<Swept> {
    await run.whenEnded();
    if (!run.cleanSuccess()) throw run.failure(undefined);
    const refuse = (why: string): never => {
        run.violation = why;
        throw run.failure(undefined);
    };
    const lines = run.output().toString('latin1').split('\n');
    if (lines.pop() !== '' || lines.pop() !== success) refuse('the sweep does not end with its success line');
    const count = /^LEFT ([0-9]+)$/.exec(lines.pop() ?? '');
    if (!count || !Number.isSafeInteger(Number(count[1]))) return refuse('the sweep does not end with its count');
    const removed: Buffer[] = [];
    for (const line of lines) {
        const name = line.startsWith('REMOVED ') ? decodeName(line.slice(8)) : undefined;
        if (!name) refuse('a sweep line that is neither REMOVED nor LEFT');
        removed.push(name!);
    }
    return { removed, left: Number(count[1]) };
}


