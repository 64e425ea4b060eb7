// foldergate's protocol: the argument vector of each operation, the lines
// it may print, and the publication handshake.
import { createHash, Hash } from 'node:crypto';
import { constants, fstat, openSync, Stats, write as writeFd } from 'node:fs';
import { Socket } from 'node:net';
import { Readable } from 'node:stream';
import { invalidArgument, QelError, quiet, systemError } from './errors';
import { asGiven, bytesOf, canonicalProtected, checkFolder, digestOf, Folder, isDigest, Name, textOf } from './folder';
import { Decision, refuseIfAborted, stage } from './publish';
import { expect, Options, resolveOptions, Run, RunPlan, startRun } from './run';
import { prepare, SendOptions, Source } from './source';
import { decodeName, Swept, swept, sweepOutputLimit } from './sweep';

/** 16 MiB, inclusive: the largest file foldergate reads, edits or writes. */
export const sizeLimit = 16777216;
/** The largest page a listing gives. */
export const pageLimit = 200;

export interface Gate {
    folder: Folder;
    /**
     * Absolute paths foldergate never lists into, reads or writes at or
     * below, as strings or bytes. Each must be absolute without "." or
     * ".." components (refused with invalid_argument: it would protect
     * nothing); repeated and trailing '/' are folded.
     */
    protectedPaths?: Name[];
    options?: Options;
}

// "READY\n" then "OK\n".
const publicationOutputLimit = 16;
// An entry line: "ENTRY", type, size, the name in hexadecimal. Names of any
// length are encoded; 4096 bytes bounds what any file system returns.
const entryLineLimit = 64 + 2 * 4096;
// listAll stops reading the program once this much waits for the host.
const highWater = 65536;

interface Fields {
    word: string;
    path?: Buffer;
    length?: string;
    revision?: string;
    offset?: string;
    pageSize?: string;
}

function plan(gate: Gate, fields: Fields, outputLimit: number, sweepFrom?: string | Buffer): RunPlan {
    if (typeof gate !== 'object' || gate === null) throw invalidArgument('no gate');
    const folderPath = checkFolder(gate.folder);
    const options = resolveOptions(gate.options);
    if (gate.protectedPaths !== undefined && !Array.isArray(gate.protectedPaths))
        throw invalidArgument('the protected paths are not an array');
    const protectedPaths = (gate.protectedPaths ?? []).map(canonicalProtected);
    const args = [
        fields.word,
        folderPath,
        gate.folder.device.toString(),
        gate.folder.inode.toString(),
        fields.path ?? '',
        fields.length ?? '',
        fields.revision ?? '',
        fields.offset ?? '',
        fields.pageSize ?? '',
        ...protectedPaths,
    ];
    const result: RunPlan = { program: 'foldergate', args, options, outputLimit };
    if (sweepFrom !== undefined) result.sweep = { program: 'foldergate', directory: sweepFrom };
    return result;
}

/** The folder is still the granted one. */
export async function check(gate: Gate): Promise<void> {
    const run = startRun(plan(gate, { word: 'check' }, 8));
    await expect(run, 'OK\n');
}

// ---- list ----

export interface Entry {
    type: 'directory' | 'file';
    /** st_size; for a directory, what the file system reports. */
    size: number;
    /** The name's bytes, exactly: any byte but '/' and NUL. */
    name: Buffer;
    /** The name as text, where its bytes are valid UTF-8. */
    text: string | undefined;
}

export interface Page {
    entries: Entry[];
    /** The offset of the next page. */
    next: number;
    /** A further entry exists after this page. */
    more: boolean;
}

function safeNumber(text: string): number | undefined {
    if (!/^[0-9]+$/.test(text)) return undefined;
    const value = Number(text);
    return Number.isSafeInteger(value) ? value : undefined;
}

// "ENTRY d 4096 6162"
function parseEntry(line: string): Entry | undefined {
    const match = /^ENTRY ([df]) ([0-9]+) ([0-9a-f]+)$/.exec(line);
    if (!match) return undefined;
    const size = safeNumber(match[2]!);
    const name = decodeName(match[3]!);
    if (size === undefined || !name) return undefined;
    return { type: match[1] === 'd' ? 'directory' : 'file', size, name, text: textOf(name) };
}

function parsePage(run: Run, offset: number, pageSize: number): Page {
    const out = run.output().toString('latin1');
    const refuse = (why: string): never => {
        run.violation = why;
        throw run.failure(undefined);
    };
    if (!out.endsWith('\n')) refuse('the listing does not end with a PAGE line');
    const lines = out.slice(0, -1).split('\n');
    const last = lines.pop()!;
    const page: Page = { entries: [], next: 0, more: false };
    for (const line of lines) {
        const entry = parseEntry(line);
        if (!entry || page.entries.length >= pageSize) refuse('a listing line that is not an entry');
        page.entries.push(entry!);
    }
    const match = /^PAGE ([0-9]+) ([0-9]+)$/.exec(last);
    if (!match) return refuse('a listing line that is not an entry');
    const next = safeNumber(match[1]!);
    const count = page.entries.length;
    if (next !== offset + count || (match[2] !== '0' && match[2] !== '1') || (match[2] === '1' && count !== pageSize))
        refuse('a PAGE line that does not fit its entries');
    page.next = next!;
    page.more = match[2] === '1';
    return page;
}

function wholeNumber(value: unknown, what: string): number {
    if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0)
        throw invalidArgument(`${what} is not a whole number`);
    return value;
}

function relative(path: unknown): Buffer {
    return bytesOf(path, 'the relative path');
}

/**
 * One page of the directory at `path` inside the folder ("" for the folder
 * itself): at most pageSize (1 to 200) entries after the first `offset`.
 * Only directories and single-link regular files are listed, in the order
 * the directory gives them; every run counts from the first entry again.
 */
export async function list(gate: Gate, path: Name, offset: number, pageSize: number): Promise<Page> {
    wholeNumber(offset, 'the offset');
    wholeNumber(pageSize, 'the page size');
    const limit = (Math.min(pageSize, pageLimit) + 1) * entryLineLimit;
    const run = startRun(
        plan(gate, { word: 'list', path: relative(path), offset: String(offset), pageSize: String(pageSize) }, limit),
    );
    await run.whenEnded();
    if (!run.cleanSuccess()) throw run.failure(undefined);
    return parsePage(run, offset, pageSize);
}

/**
 * A whole directory in one run of foldergate and one pass over it, each
 * entry as it arrives: the same entries, in the same order and with the
 * same checks, as the pages of list from `offset` on would give, without a
 * pass over the entries before each page. Iterate it with `for await`:
 * while the loop's body takes its time the client stops reading (the
 * program waits on a full pipe), so neither holds more than about 64 KiB
 * of lines, and the time-out bounds only the program's silence while the
 * client waits for it, never the host's time. Leaving the loop early
 * (break, return, a throw) ends the run and settles once the program has
 * ended: no child is left. The run starts with the first iteration; an
 * error rejects the iteration it reaches (the entries already given were
 * each as the program saw it, the listing incomplete: resume from offset
 * plus the entries taken, or start again).
 */
export async function* listAll(gate: Gate, path: Name, offset = 0): AsyncGenerator<Entry, void, undefined> {
    wholeNumber(offset, 'the offset');
    // The page size is checked as for a page and bounds nothing.
    const run = startRun(
        plan(gate, { word: 'listall', path: relative(path), offset: String(offset), pageSize: String(pageLimit) }, 0),
    );
    let chunks: Buffer[] = [];
    let held = 0;
    let waiter: (() => void) | undefined;
    const wake = () => {
        const resolve = waiter;
        waiter = undefined;
        resolve?.();
    };
    run.consumer = (chunk) => {
        chunks.push(chunk);
        held += chunk.length;
        // The time-out bounds silence: each piece received starts it again.
        run.restartClock();
        wake();
        return held < highWater;
    };
    void run.whenEnded().then(wake);
    let next = offset;
    let paged = false;
    let done = false;
    let rest = Buffer.alloc(0);
    try {
        for (;;) {
            const arrived = chunks;
            chunks = [];
            held = 0;
            run.resumeOutput();
            const text = arrived.length === 0 ? rest : Buffer.concat([rest, ...arrived]);
            let from = 0;
            for (let newline; (newline = text.indexOf(0x0a, from)) >= 0; from = newline + 1) {
                const line = text.subarray(from, newline).toString('latin1');
                if (paged) run.refuse('a line after the PAGE line');
                const page = /^PAGE ([0-9]+) ([0-9]+)$/.exec(line);
                if (page) {
                    if (safeNumber(page[1]!) !== next || page[2] !== '0') run.refuse('a PAGE line that does not fit its entries');
                    paged = true;
                    continue;
                }
                const entry = parseEntry(line);
                if (!entry) run.refuse('a listing line that is not an entry');
                if (run.violation !== undefined) break;
                next++;
                // The host's time is its own: the clock runs only while the
                // client waits for the program.
                run.stopClock();
                run.held = true;
                yield entry!;
                run.held = false;
                if (!run.ended) run.restartClock();
            }
            rest = Buffer.from(text.subarray(from));
            if (rest.length > entryLineLimit) run.refuse('a listing line longer than any entry line');
            if (run.violation !== undefined || (run.ended && chunks.length === 0)) break;
            if (chunks.length === 0) await new Promise<void>((resolve) => (waiter = resolve));
        }
        await run.whenEnded();
        if (!run.cleanSuccess()) throw run.failure(undefined);
        if (!paged || rest.length > 0) {
            run.violation = 'the listing does not end with a PAGE line';
            throw run.failure(undefined);
        }
        done = true;
    } finally {
        if (!done && !run.ended) {
            run.held = false;
            run.stop(true);
            await run.whenEnded();
        }
    }
}

// ---- read ----

export interface File {
    content: Buffer;
    /** Of exactly these bytes: pass it to stageEdit. */
    revision: string;
}

/** The whole content of a regular single-link file of at most 16 MiB. */
export async function read(gate: Gate, path: Name): Promise<File> {
    const run = startRun(plan(gate, { word: 'read', path: relative(path) }, sizeLimit));
    await run.whenEnded();
    if (!run.cleanSuccess()) throw run.failure(undefined);
    const content = run.output();
    return { content, revision: digestOf(content) };
}

export interface Streamed {
    size: number;
    revision: string;
}

export interface ReadOptions {
    /** Bytes received so far; the total is not known before the end. */
    onProgress?: (received: number) => void;
    /** Aborting ends the program and the call rejects with kind "stopped". */
    signal?: AbortSignal;
}

// Streamed content is passed on as it comes and counted against the cap;
// the call's end says whether it was the file.
function streamRead(run: Run, options: ReadOptions, pass: (chunk: Buffer) => boolean): Promise<Streamed> {
    const hash: Hash = createHash('sha256');
    let size = 0;
    run.consumer = (chunk) => {
        if (chunk.length > sizeLimit - size) {
            run.refuse('more content than the size limit');
            return true;
        }
        size += chunk.length;
        hash.update(chunk);
        const more = pass(chunk);
        if (options.onProgress) {
            try {
                options.onProgress(size);
            } catch {
                run.stop(true);
            }
        }
        return more;
    };
    const onAbort = () => run.stop(true);
    options.signal?.addEventListener('abort', onAbort, { once: true });
    return run.whenEnded().then(() => {
        options.signal?.removeEventListener('abort', onAbort);
        if (!run.cleanSuccess()) throw run.failure(undefined);
        return { size, revision: hash.digest('hex') };
    });
}

/**
 * The content as a stream. Its bytes are the file's content only if the
 * stream ends ('end'): foldergate sends bytes before it knows the run will
 * succeed, so on an error discard what came. `revision` and `size` are
 * set before 'end'; `result` settles with them or with the QelError (it
 * never counts as an unhandled rejection). A failure destroys the stream,
 * with the error when it has an 'error' listener (pipeline and for await
 * attach one), else without. Destroying the stream ends the program.
 */
export class ReadStream extends Readable {
    revision: string | undefined;
    size: number | undefined;
    readonly result: Promise<Streamed>;
    private readonly run: Run;

    /** @internal */
    constructor(run: Run, options: ReadOptions) {
        super();
        this.run = run;
        this.result = quiet(streamRead(run, options, (chunk) => this.push(chunk)));
        this.result.then(
            (streamed) => {
                this.revision = streamed.revision;
                this.size = streamed.size;
                this.push(null);
            },
            (error: QelError) => this.destroy(this.listenerCount('error') > 0 ? error : undefined),
        );
    }

    override _read(): void {
        this.run.resumeOutput();
    }

    override _destroy(error: Error | null, callback: (error?: Error | null) => void): void {
        if (!this.run.ended) this.run.stop(true);
        callback(error);
    }
}

export async function readStream(gate: Gate, path: Name, options: ReadOptions = {}): Promise<ReadStream> {
    refuseIfAborted(options);
    return new ReadStream(startRun(plan(gate, { word: 'read', path: relative(path) }, sizeLimit)), options);
}

function fstatOf(fd: number): Promise<Stats> {
    return new Promise((resolve, reject) => fstat(fd, (error, st) => (error ? reject(error) : resolve(st))));
}

function writePiece(fd: number, chunk: Buffer): Promise<void> {
    return new Promise((resolve, reject) => {
        const next = (offset: number) => {
            writeFd(fd, chunk, offset, chunk.length - offset, null, (error, written) => {
                if (error) return reject(error);
                if (written <= 0) return reject(Object.assign(new Error('nothing written'), { code: 'EIO' }));
                if (offset + written < chunk.length) return next(offset + written);
                resolve();
            });
        };
        next(0);
    });
}

interface Sink {
    pass(chunk: Buffer, resume: () => void): boolean;
    /** Everything passed on has reached the descriptor. */
    flush(): Promise<void>;
    close(): void;
    error: unknown;
    /** Called once when a write fails, so that the run ends at once. */
    failed: () => void;
}

// A pipe or FIFO is reopened through /proc as a new open file description
// with O_NONBLOCK, so the host's own flags stay as they are and no write
// can block past the time-out; libuv then writes it from the event loop.
function pipeSink(fd: number): Sink {
    let reopened: number;
    try {
        // Opening a FIFO for writing with O_NONBLOCK never waits; libuv
        // adds O_CLOEXEC to every open.
        reopened = openSync(`/proc/self/fd/${fd}`, constants.O_WRONLY | constants.O_NONBLOCK);
    } catch (error) {
        throw systemError(error, `reopening descriptor ${fd}`);
    }
    const socket = new Socket({ fd: reopened, readable: false, writable: true });
    const sink: Sink = {
        error: undefined,
        failed: () => undefined,
        pass(chunk, resume) {
            const more = socket.write(chunk);
            if (!more) socket.once('drain', resume);
            return more;
        },
        flush() {
            if (socket.writableLength === 0 || sink.error) return Promise.resolve();
            return new Promise((resolve) => {
                socket.once('drain', resolve);
                socket.once('close', resolve);
            });
        },
        close() {
            socket.destroy();
        },
    };
    socket.on('error', (error) => {
        sink.error ??= error;
        sink.failed();
    });
    return sink;
}

// A regular file (or a character device) never blocks for long: its
// pieces go through the thread pool one at a time.
function fileSink(fd: number): Sink {
    let pending = Promise.resolve();
    const sink: Sink = {
        error: undefined,
        failed: () => undefined,
        pass(chunk, resume) {
            pending = pending.then(() =>
                sink.error ? undefined : writePiece(fd, chunk).catch((error) => {
                    sink.error ??= error;
                    sink.failed();
                }),
            );
            void pending.then(resume);
            return false;
        },
        flush() {
            return pending;
        },
        close() {},
    };
    return sink;
}

/**
 * The content written to the descriptor `fd` as it arrives, not held in
 * memory. The bytes written are the file's content only if this resolves:
 * write into a temporary file and use it only on success. A pipe or FIFO
 * is written without blocking (through a new open file description); a
 * regular file or character device in pieces; a socket is refused
 * (invalid_argument): it cannot be reopened, and blocking writes to it
 * would hold the process past the time-out.
 */
export async function readTo(gate: Gate, path: Name, fd: number, options: ReadOptions = {}): Promise<Streamed> {
    if (!Number.isInteger(fd) || fd < 0) throw invalidArgument('no descriptor to stream to');
    let st: Stats;
    try {
        st = await fstatOf(fd);
    } catch (error) {
        throw systemError(error, `examining descriptor ${fd}`);
    }
    if (st.isSocket()) throw invalidArgument(`descriptor ${fd} is a socket: give a pipe, a FIFO or a file`);
    if (!st.isFIFO() && !st.isFile() && !st.isCharacterDevice())
        throw invalidArgument(`descriptor ${fd} is not a pipe, a FIFO, a file or a character device`);
    const runPlan = plan(gate, { word: 'read', path: relative(path) }, sizeLimit);
    refuseIfAborted(options);
    const sink = st.isFIFO() ? pipeSink(fd) : fileSink(fd);
    const run = startRun(runPlan);
    sink.failed = () => {
        if (!run.ended) run.refuse('the content could not be written to the descriptor');
    };
    try {
        const streamed = await streamRead(run, options, (chunk) => {
            if (sink.error) return true;
            return sink.pass(chunk, () => run.resumeOutput());
        }).catch((error: QelError) => {
            if (sink.error) throw systemError(sink.error, `writing the content to descriptor ${fd}`);
            throw error;
        });
        // The program is done; what it sent must reach the descriptor too.
        const flushed = await Promise.race([
            sink.flush().then(() => true),
            new Promise<boolean>((resolve) => setTimeout(resolve, runPlan.options.timeout, false).unref()),
        ]);
        if (sink.error) throw systemError(sink.error, `writing the content to descriptor ${fd}`);
        if (!flushed)
            throw new QelError({ kind: 'timed_out', program: 'foldergate', detail: 'the descriptor stopped taking the content' });
        return streamed;
    } finally {
        sink.close();
    }
}

// ---- publications ----

/**
 * A publication staged and waiting for the host's decision: foldergate
 * printed READY and holds the content in a private staging directory;
 * nothing at the target has changed yet. commit() publishes it by one
 * atomic rename after foldergate has checked again that nothing was
 * swapped; abandon() drops it. A Pending never decided keeps its program
 * waiting until the host process ends (its input then closes, and it
 * removes what it staged).
 */
export class Pending {
    /**
     * The SHA-256 of the bytes the client sent, which the file holds once
     * published: the revision to pass to a later stageEdit, and what a
     * host that streamed its content compares with what it meant to send.
     */
    readonly sent: string;
    private readonly decision: Decision;

    /** @internal */
    constructor(run: Run, sent: string) {
        this.sent = sent;
        this.decision = new Decision(run, () => 'READY\nOK\n', 'access_revoked');
    }

    /** Still waiting for commit or abandon. */
    get waiting(): boolean {
        return this.decision.waiting;
    }

    /**
     * Publishes. On a QelError, `outcome` says what happened: sync_failed
     * is "published"; a token or a handled signal's status is
     * "not_published"; a killed or unended program is "unknown".
     */
    commit(): Promise<void> {
        return this.decision.commit();
    }

    /** foldergate removes what it staged and confirms. */
    abandon(): Promise<void> {
        return this.decision.abandon();
    }
}

function parentOf(path: Buffer): Buffer {
    const slash = path.lastIndexOf(0x2f);
    return slash < 0 ? Buffer.alloc(0) : path.subarray(0, slash);
}

async function publication(gate: Gate, given: Name, fields: Fields, source: Source, options: SendOptions): Promise<Pending> {
    const path = relative(given);
    refuseIfAborted(options);
    const content = await prepare(source);
    let run: Run;
    try {
        run = startRun(
            plan(gate, { ...fields, path, length: String(content.size) }, publicationOutputLimit, asGiven(given, parentOf(path))),
        );
    } catch (error) {
        await content.close();
        throw error;
    }
    const sent = createHash('sha256');
    const announce = async () => {
        const line = await run.nextLine();
        if (line === null) return false;
        if (line !== 'READY') {
            run.refuse('READY is not the first line');
            return false;
        }
        return true;
    };
    await stage(run, content, options, announce, sent);
    return new Pending(run, sent.digest('hex'));
}

/** Stages a new file at `path`; it fails with filename_exists if anything is there. */
export function stageCreate(gate: Gate, path: Name, source: Source, options: SendOptions = {}): Promise<Pending> {
    return publication(gate, path, { word: 'create' }, source, options);
}

/**
 * Stages new content for the file at `path`; it goes ahead only while the
 * file still has `revision`: the one read() returned for the bytes the
 * host last read.
 */
export async function stageEdit(
    gate: Gate,
    path: Name,
    source: Source,
    revision: string,
    options: SendOptions = {},
): Promise<Pending> {
    if (!isDigest(revision)) throw invalidArgument('the revision is not 64 lowercase hexadecimal digits');
    return publication(gate, path, { word: 'edit', revision }, source, options);
}

/** Stages new content for the file at `path`, whatever content it has now. */
export function stageReplace(gate: Gate, path: Name, source: Source, options: SendOptions = {}): Promise<Pending> {
    return publication(gate, path, { word: 'replace' }, source, options);
}

// ---- sweep ----

/**
 * Removes, in the directory at `path` inside the folder ("" for the folder
 * itself), the staging directories that publications killed by SIGKILL
 * left behind with the user's content in them. A live publication holds a
 * lock on its staged file, so its directory is left alone; so is
 * everything that is not exactly what a killed run leaves. `sweep` of a
 * failed publication's QelError names the directory to pass.
 */
export async function sweep(gate: Gate, path: Name): Promise<Swept> {
    return swept(startRun(plan(gate, { word: 'sweep', path: relative(path) }, sweepOutputLimit)), 'OK');
}
