// Content for a publication, sent to the program through one fixed
// buffer: from memory, from a file the host names, or from a stream.
import { createHash, Hash } from 'node:crypto';
import { BigIntStats, constants } from 'node:fs';
import { FileHandle, open } from 'node:fs/promises';
import { Readable } from 'node:stream';
import { invalidArgument, QelError, systemError } from './errors';
import { bytesOf, Name, shown } from './folder';
import { Run } from './run';

/**
 * What a publication sends:
 *   - a string: its UTF-8 bytes, as fs.writeFile takes it. A string is
 *     content, never a path: a file to send is `{ file: path }`;
 *   - a Buffer or Uint8Array: kept by reference, so leave it unchanged
 *     until the staging call has settled;
 *   - `{ file }`: a regular file the host can read, sent from its size at
 *     the start, and read once. It is
 *     examined when it is opened and again once its last byte has gone:
 *     a file whose device, inode, size, modification or change time
 *     differ changed while it was read, and the publication is abandoned
 *     (source_changed), nothing published. The times are only as fine as
 *     the file system's clock (a few milliseconds): a rewrite that keeps
 *     the size within one tick of the opening passes unseen;
 *   - `{ stream, size }`: exactly `size` bytes, after which the stream
 *     must end. Fewer or more ends the run with the program's token, the
 *     error's detail saying which: fewer, invalid_content (foldergate) or
 *     size_mismatch (savegate); more is never sent, the program's input
 *     closes after `size` bytes and it abandons, access_revoked
 *     (foldergate) or cancelled (savegate).
 */
export type Source = string | Uint8Array | { file: Name } | { stream: Readable; size: number };

export interface SendOptions {
    /** Bytes handed to the program so far, of the total; called after each piece. */
    onProgress?: (sent: number, total: number) => void;
    /**
     * Aborting before the staging call has settled stops the publication:
     * the program removes what it staged. Once it has settled, abandon().
     */
    signal?: AbortSignal;
}

export const chunkSize = 65536;

/** Hands one piece to the program; resolves false when its input is closed. */
export type Put = (piece: Buffer) => Promise<boolean>;

export interface Prepared {
    size: number;
    /** Sends the content through `put`; resolves with what went wrong, if anything. */
    send(run: Run, put: Put, progress: (sent: number) => void): Promise<SendEnd>;
    /**
     * Bytes in memory only: their SHA-256, for savegate's argument. A file
     * or a stream is read once, its digest computed as it is sent.
     */
    digest?(): Promise<string>;
    close(): Promise<void>;
}

export type SendEnd =
    | { kind: 'sent' }
    | { kind: 'closed' }
    | { kind: 'short'; sent: number }
    | { kind: 'extra' }
    | { kind: 'changed'; detail: string }
    | { kind: 'error'; error: QelError };

// Hashing 100 MiB at once holds the event loop for tens of milliseconds:
// one slice per turn of the loop instead.
const hashSlice = 4 * chunkSize;

async function digestInTurns(buffer: Buffer): Promise<string> {
    const hash = createHash('sha256');
    for (let at = 0; at < buffer.length; at += hashSlice) {
        hash.update(buffer.subarray(at, at + hashSlice));
        await new Promise<void>((resolve) => setImmediate(resolve));
    }
    return hash.digest('hex');
}

function memory(bytes: Uint8Array): Prepared {
    const buffer = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    return {
        size: buffer.length,
        async send(_run, put, progress) {
            for (let sent = 0; sent < buffer.length; ) {
                const piece = buffer.subarray(sent, sent + chunkSize);
                if (!(await put(piece))) return { kind: 'closed' };
                sent += piece.length;
                progress(sent);
            }
            return { kind: 'sent' };
        },
        digest() {
            return digestInTurns(buffer);
        },
        async close() {},
    };
}

async function file(given: unknown): Promise<Prepared> {
    const bytes = bytesOf(given, 'the source file');
    const path = shown(bytes);
    let handle: FileHandle;
    try {
        handle = await open(bytes, constants.O_RDONLY | constants.O_NONBLOCK);
    } catch (error) {
        throw systemError(error, `opening the source ${path}`);
    }
    let opened: BigIntStats;
    try {
        opened = await handle.stat({ bigint: true });
        if (!opened.isFile()) throw invalidArgument(`the source ${path} is not a regular file`);
    } catch (error) {
        await handle.close().catch(() => undefined);
        throw error instanceof QelError ? error : systemError(error, `examining the source ${path}`);
    }
    const size = Number(opened.size);
    // What was read is the file's content only if it is still the file as
    // it was opened: the same object, size and times.
    async function changed(): Promise<SendEnd | undefined> {
        let now: BigIntStats;
        try {
            now = await handle.stat({ bigint: true });
        } catch (error) {
            return { kind: 'error', error: systemError(error, `examining the source ${path}`) };
        }
        const what = (
            [
                ['device', now.dev !== opened.dev],
                ['inode', now.ino !== opened.ino],
                ['size', now.size !== opened.size],
                ['modification time', now.mtimeNs !== opened.mtimeNs],
                ['change time', now.ctimeNs !== opened.ctimeNs],
            ] as const
        ).filter(([, differs]) => differs);
        if (what.length === 0) return undefined;
        const names = what.map(([name]) => name).join(', ');
        return { kind: 'changed', detail: `the source ${path} is not as it was opened: its ${names} differ` };
    }
    // One buffer for the whole content, reused only once the program's
    // pipe has taken the piece before.
    const buffer = Buffer.allocUnsafe(chunkSize);
    async function piece(position: number): Promise<number> {
        const { bytesRead } = await handle.read(buffer, 0, Math.min(chunkSize, size - position), position);
        return bytesRead;
    }
    return {
        size,
        async send(_run, put, progress) {
            for (let sent = 0; sent < size; ) {
                let n: number;
                try {
                    n = await piece(sent);
                } catch (error) {
                    return { kind: 'error', error: systemError(error, `reading the source ${path}`) };
                }
                if (n === 0) return (await changed()) ?? { kind: 'short', sent };
                if (!(await put(buffer.subarray(0, n)))) return { kind: 'closed' };
                sent += n;
                progress(sent);
            }
            return (await changed()) ?? { kind: 'sent' };
        },
        async close() {
            await handle.close().catch(() => undefined);
        },
    };
}

// A view of the chunk's own bytes, never a copy of them: a stream's
// chunks may be large, and copying each would hold the event loop and
// double what the collector must sweep.
function asBuffer(chunk: unknown): Buffer | undefined {
    if (typeof chunk === 'string') return Buffer.from(chunk);
    if (Buffer.isBuffer(chunk)) return chunk;
    if (chunk instanceof Uint8Array) return Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
    return undefined;
}

function stream(readable: Readable, size: number): Prepared {
    return {
        size,
        send(run, put, progress) {
            return new Promise<SendEnd>((resolve) => {
                let sent = 0;
                let done = false;
                let writing = false;
                let ended = false;
                const finish = (end: SendEnd) => {
                    if (done) return;
                    done = true;
                    readable.off('data', onData);
                    readable.off('end', onEnd);
                    readable.off('error', onError);
                    readable.pause();
                    resolve(end);
                };
                // 'end' may come while the last piece is still being written.
                const settle = () => finish(sent < size ? { kind: 'short', sent } : { kind: 'sent' });
                const onData = (chunk: unknown) => {
                    const bytes = asBuffer(chunk);
                    if (!bytes)
                        return finish({ kind: 'error', error: invalidArgument('the source stream gave a chunk that is not bytes') });
                    if (bytes.length === 0) return;
                    if (sent >= size) return finish({ kind: 'extra' });
                    const part = bytes.subarray(0, size - sent);
                    readable.pause();
                    writing = true;
                    void put(part).then((ok) => {
                        writing = false;
                        if (!ok) return finish({ kind: 'closed' });
                        sent += part.length;
                        progress(sent);
                        if (part.length < bytes.length) return finish({ kind: 'extra' });
                        if (ended) return settle();
                        if (!done) readable.resume();
                    });
                };
                const onEnd = () => {
                    ended = true;
                    if (!writing) settle();
                };
                const onError = (error: unknown) =>
                    finish({ kind: 'error', error: systemError(error, 'reading the source stream') });
                readable.on('data', onData);
                readable.once('end', onEnd);
                readable.once('error', onError);
                void run.whenEnded().then(() => finish({ kind: 'closed' }));
                if (readable.readableEnded) onEnd();
            });
        },
        async close() {},
    };
}

export async function prepare(source: Source): Promise<Prepared> {
    if (typeof source === 'string') return memory(Buffer.from(source, 'utf8'));
    if (source instanceof Uint8Array) return memory(source);
    if (typeof source !== 'object' || source === null) throw invalidArgument('no content source');
    if ('file' in source) return file(source.file);
    if ('stream' in source) {
        if (!(source.stream instanceof Readable)) throw invalidArgument('the source stream is not a Readable');
        if (!Number.isSafeInteger(source.size) || source.size < 0)
            throw invalidArgument("the source stream's size is not a whole number of bytes");
        return stream(source.stream, source.size);
    }
    throw invalidArgument('the content source is not a string, a Buffer, a file or a stream');
}

/**
 * Sends the content while the run goes on, each piece through `sent` when
 * given; a source that ends short, holds more, changed or fails closes the
 * program's input, so that it fails or abandons cleanly.
 */
export async function sendAll(run: Run, content: Prepared, options: SendOptions, sent?: Hash): Promise<SendEnd> {
    let thrown: QelError | undefined;
    const progress = (sent: number) => {
        if (!options.onProgress || thrown) return;
        try {
            options.onProgress(sent, content.size);
        } catch (error) {
            thrown = systemError(error, 'the progress callback threw');
            run.stop(false);
        }
    };
    const put: Put = (piece) => {
        sent?.update(piece);
        return run.write(piece);
    };
    const end = await content.send(run, put, progress);
    if (thrown) return { kind: 'error', error: thrown };
    if (end.kind !== 'sent' && end.kind !== 'closed') run.closeInput();
    return end;
}
