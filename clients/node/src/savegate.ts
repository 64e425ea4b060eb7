// savegate's protocol: its argument vectors (the mode is chosen by their
// length), the STAGING and READY lines of a write, and "SAVED".
import { createHash, randomBytes } from 'node:crypto';
import { invalidArgument, Staging } from './errors';
import { asGiven, bytesOf, checkFolder, checkNumber, Folder, isDigest, Name } from './folder';
import { Decision, refuseIfAborted, stage } from './publish';
import { expect, Options, resolveOptions, Run, RunPlan, startRun } from './run';
import { Prepared, prepare, SendOptions, Source } from './source';
import { Swept, swept, sweepOutputLimit } from './sweep';

/** 100 MiB, inclusive: the largest delivery savegate takes. */
export const sizeLimit = 104857600;

export interface Gate {
    /**
     * savegate walks only folders whose every directory belongs to root or
     * to the user and that no other user can write (see savegate(1)).
     */
    folder: Folder;
    options?: Options;
}

/** What proves later that a saved file is still the very file delivered: keep it with the delivery. */
export interface Receipt {
    /**
     * The file's name in the folder, in the form stageWrite was given it:
     * a string, or a Buffer of its bytes (a copy) for bytes, which is how
     * a name that is not UTF-8 is held. jsonReplacer and jsonReviver
     * store and restore either exactly.
     */
    name: string | Buffer;
    /** From the READY line. */
    device: bigint;
    inode: bigint;
    digest: string;
    size: number;
}

const saved = 'SAVED\n';
const temporaryPrefix = '.qel-delivery-';
// Two lines with two numbers each, then "SAVED".
const writeOutputLimit = 128;

function plan(gate: Gate, word: string, rest: (string | Buffer)[], outputLimit: number, sweep = false): RunPlan {
    if (typeof gate !== 'object' || gate === null) throw invalidArgument('no gate');
    const folderPath = checkFolder(gate.folder);
    const args = [word, folderPath, gate.folder.device.toString(), gate.folder.inode.toString(), ...rest];
    const result: RunPlan = { program: 'savegate', args, options: resolveOptions(gate.options), outputLimit };
    if (sweep) result.sweep = { program: 'savegate', directory: '' };
    return result;
}

function runMode(gate: Gate, word: string, rest: (string | Buffer)[]): Promise<void> {
    return expect(startRun(plan(gate, word, rest, saved.length)), saved);
}

/** The folder is still the granted one and savegate trusts it. */
export async function check(gate: Gate): Promise<void> {
    await runMode(gate, 'check', []);
}

/** The file saved under receipt.name is still that file with that content. */
export async function verify(gate: Gate, receipt: Receipt): Promise<void> {
    if (typeof receipt !== 'object' || receipt === null) throw invalidArgument('no receipt');
    const name = bytesOf(receipt.name, "the receipt's name");
    if (!isDigest(receipt.digest)) throw invalidArgument("the receipt's digest is not 64 lowercase hexadecimal digits");
    if (!Number.isSafeInteger(receipt.size) || receipt.size < 0) throw invalidArgument("the receipt's size is not a whole number");
    await runMode(gate, 'verify', [
        name,
        checkNumber(receipt.device, "the receipt's device").toString(),
        checkNumber(receipt.inode, "the receipt's inode").toString(),
        receipt.digest,
        String(receipt.size),
    ]);
}

/**
 * Removes a staging directory left behind (a killed write), only if it is
 * still the one its STAGING line named; success also when it is gone.
 */
export async function cleanup(gate: Gate, staging: Staging): Promise<void> {
    if (typeof staging !== 'object' || staging === null) throw invalidArgument('no staging record');
    await runMode(gate, 'cleanup', [
        bytesOf(staging.temporary, 'the staging name'),
        checkNumber(staging.device, "the staging directory's device").toString(),
        checkNumber(staging.inode, "the staging directory's inode").toString(),
    ]);
}

// 16 random bytes in hexadecimal after the prefix: within the name rule,
// and never the name of another write's directory.
function temporaryName(): string {
    return temporaryPrefix + randomBytes(16).toString('hex');
}

function numbers(line: string, keyword: string): [bigint, bigint] | undefined {
    const match = new RegExp(`^${keyword} ([0-9]+) ([0-9]+)$`).exec(line);
    if (!match) return undefined;
    const device = BigInt(match[1]!);
    const inode = BigInt(match[2]!);
    if (device > 0xffffffffffffffffn || inode > 0xffffffffffffffffn) return undefined;
    return [device, inode];
}

export interface WriteOptions extends SendOptions {
    /**
     * The sender's SHA-256 of the content (chat protocols often carry it):
     * savegate compares the stored bytes against it. Without it the
     * library hashes bytes in memory first, and a file or a stream as it
     * sends it, one read, the digest going after the content (savegate's
     * "trailing" form) once the last byte has gone and a file has been
     * found unchanged.
     */
    digest?: string;
}

/**
 * A delivery staged, read back, digest-checked, sealed and announced,
 * waiting for the host's decision. Store `staging` before deciding:
 * should the host die now, it is what removes the directory later.
 */
export class Pending {
    readonly staging: Staging;
    readonly receipt: Receipt;
    /**
     * The SHA-256 of the bytes the client sent: receipt.digest, since
     * savegate compared the two before READY.
     */
    readonly sent: string;
    private readonly decision: Decision;

    /** @internal */
    constructor(run: Run, staging: Staging, receipt: Receipt) {
        this.staging = staging;
        this.receipt = receipt;
        this.sent = receipt.digest;
        this.decision = new Decision(
            run,
            () =>
                `STAGING ${staging.device} ${staging.inode}\n` +
                `READY ${receipt.device} ${receipt.inode}\n${saved}`,
            'cancelled',
        );
    }

    get waiting(): boolean {
        return this.decision.waiting;
    }

    /**
     * Publishes under the name with an exclusive rename (an existing file
     * is never replaced). On a QelError, `outcome` says what happened:
     * sync_failed is "published" (the folder's flush failed).
     */
    commit(): Promise<void> {
        return this.decision.commit();
    }

    /** savegate removes the staging directory and confirms. */
    abandon(): Promise<void> {
        return this.decision.abandon();
    }
}

// The digest savegate's argument carries, or undefined when it is to
// follow the content.
async function digestFor(content: Prepared, given: string | undefined): Promise<string | undefined> {
    if (given === undefined) return content.digest?.();
    if (!isDigest(given)) throw invalidArgument('the digest is not 64 lowercase hexadecimal digits');
    return given;
}

// The content hashed as it goes, then its digest and a newline: sent only
// after the last byte and only when the source ended as it should (a file
// still as it was opened), so that a torn source never gets a matching
// digest.
function trailed(content: Prepared, receipt: Receipt): Prepared {
    const hash = createHash('sha256');
    return {
        size: content.size,
        async send(run, put, progress) {
            const end = await content.send(
                run,
                (piece) => {
                    hash.update(piece);
                    return put(piece);
                },
                progress,
            );
            if (end.kind !== 'sent') return end;
            receipt.digest = hash.digest('hex');
            if (!(await put(Buffer.from(`${receipt.digest}\n`)))) return { kind: 'closed' };
            return end;
        },
        close: () => content.close(),
    };
}

/**
 * First step of a delivery under the new `name`: the library makes a
 * fresh random staging name. On an error, `staging` is set when savegate
 * got as far as making its staging directory.
 */
export async function stageWrite(gate: Gate, name: Name, source: Source, options: WriteOptions = {}): Promise<Pending> {
    const nameBytes = bytesOf(name, 'the file name');
    refuseIfAborted(options);
    const content = await prepare(source);
    let run: Run;
    let staging: Staging;
    let receipt: Receipt;
    try {
        const digest = await digestFor(content, options.digest);
        refuseIfAborted(options);
        staging = { temporary: temporaryName(), device: 0n, inode: 0n };
        receipt = { name: asGiven(name, nameBytes), device: 0n, inode: 0n, digest: digest ?? '', size: content.size };
        run = startRun(
            plan(gate, 'write', [nameBytes, staging.temporary, digest ?? 'trailing', String(content.size)], writeOutputLimit, true),
        );
    } catch (error) {
        await content.close();
        throw error;
    }
    // STAGING comes before savegate reads any content, READY after it has
    // read all of it.
    await stage(run, receipt.digest === '' ? trailed(content, receipt) : content, options, async () => {
        const first = await run.nextLine();
        if (first === null) return false;
        const stagingNumbers = numbers(first, 'STAGING');
        if (!stagingNumbers) {
            run.refuse('the first line is not STAGING with two numbers');
            return false;
        }
        [staging.device, staging.inode] = stagingNumbers;
        run.staging = staging;
        const second = await run.nextLine();
        if (second === null) return false;
        const readyNumbers = numbers(second, 'READY');
        if (!readyNumbers) {
            run.refuse('the second line is not READY with two numbers');
            return false;
        }
        [receipt.device, receipt.inode] = readyNumbers;
        return true;
    });
    return new Pending(run, staging, receipt);
}

/**
 * Removes from the folder the staging directories that writes killed by
 * SIGKILL left behind, without their numbers: for a host that lost the
 * staging record (it crashed with its child). A live write holds a lock
 * on its payload, so its directory is left alone; so is everything that
 * is not exactly what a killed write leaves.
 */
export async function sweep(gate: Gate): Promise<Swept> {
    // One argument more than check, reserved and empty.
    return swept(startRun(plan(gate, 'sweep', [''], sweepOutputLimit)), 'SAVED');
}
