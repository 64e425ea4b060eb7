// The granted folder, the protected paths and digests: what a host keeps
// between runs and passes to every one.
import { createHash } from 'node:crypto';
import { constants } from 'node:fs';
import { lstat, open, readlink } from 'node:fs/promises';
import { invalidArgument, QelError, systemError } from './errors';

/**
 * A path or a name as the host gives it: a string, which stands for its
 * UTF-8 bytes, or the bytes themselves (a Buffer or Uint8Array), for a
 * name that is not UTF-8, as `list` gives every name.
 */
export type Name = string | Uint8Array;

/**
 * A granted folder: its absolute path in canonical form (no repeated or
 * trailing '/'), and its device and inode numbers as `stat -c %d` and
 * `stat -c %i` print them. The numbers make a run refuse a different
 * folder put at the same path: store all three. The path is a string
 * when grantFolder was given one, else a Buffer.
 */
export interface Folder {
    path: string | Buffer;
    device: bigint;
    inode: bigint;
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

/** The bytes as text, where they are valid UTF-8. */
export function textOf(bytes: Uint8Array): string | undefined {
    try {
        return utf8.decode(bytes);
    } catch {
        return undefined;
    }
}

/** Bytes for a message: as text where they are UTF-8, else in hexadecimal. */
export function shown(bytes: Buffer): string {
    const text = textOf(bytes);
    return text === undefined ? `(hexadecimal ${bytes.toString('hex')})` : `"${text}"`;
}

// A lone surrogate has no UTF-8 form: Node would pass U+FFFD in its place,
// which names another file.
const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/**
 * The exact bytes of a path or name as the programs take it: a string as
 * UTF-8, bytes copied; refused when it holds a NUL byte or a lone
 * surrogate (the program judges the rest).
 */
export function bytesOf(value: unknown, what: string): Buffer {
    let bytes: Buffer;
    if (typeof value === 'string') {
        if (loneSurrogate.test(value))
            throw invalidArgument(`${what} holds a lone surrogate, which has no UTF-8 form: give its bytes`);
        bytes = Buffer.from(value, 'utf8');
    } else if (value instanceof Uint8Array) {
        bytes = Buffer.from(value);
    } else {
        throw invalidArgument(`${what} is not a string or bytes`);
    }
    if (bytes.includes(0)) throw invalidArgument(`${what} holds a NUL byte`);
    return bytes;
}

/** Bytes handed back in the form the host gave: a string for a string, else a Buffer. */
export function asGiven(given: Name, bytes: Buffer): string | Buffer {
    return typeof given === 'string' ? bytes.toString('utf8') : bytes;
}

function isDot(part: Buffer): boolean {
    return part.length <= 2 && part.length > 0 && part.every((byte) => byte === 0x2e);
}

/** Components of a path split at '/', empty ones dropped; undefined when one is "." or "..". */
function components(path: Buffer): Buffer[] | undefined {
    const parts: Buffer[] = [];
    for (let start = 0; start <= path.length; ) {
        let end = path.indexOf(0x2f, start);
        if (end < 0) end = path.length;
        if (end > start) parts.push(path.subarray(start, end));
        start = end + 1;
    }
    return parts.some(isDot) ? undefined : parts;
}

function joined(parts: Buffer[]): Buffer {
    return Buffer.concat(parts.flatMap((part) => [slash, part]));
}

const slash = Buffer.from('/');

/**
 * Takes the folder the user chose, once, when the user grants it. The path
 * is walked from "/" one component at a time without following any
 * symbolic link (a folder reached through a link would fail every later
 * run: resolve it once, when the user grants it, and keep the result).
 * Rejects with invalid_argument (not absolute, "." or "..", a NUL byte)
 * or system (ELOOP for a symbolic link on the way, ENOTDIR, ENOENT,
 * EACCES, ...).
 */
export async function grantFolder(path: Name): Promise<Folder> {
    const bytes = bytesOf(path, 'the folder path');
    if (bytes[0] !== 0x2f) throw invalidArgument('the folder path is not absolute');
    const parts = components(bytes);
    if (!parts) throw invalidArgument('the folder path has a "." or ".." component');
    let last = undefined as { dev: bigint; ino: bigint } | undefined;
    for (let count = 1; count <= parts.length; count++) {
        const walked = joined(parts.slice(0, count));
        try {
            const st = await lstat(walked, { bigint: true });
            if (st.isSymbolicLink()) throw Object.assign(new Error('a symbolic link'), { code: 'ELOOP' });
            if (!st.isDirectory()) throw Object.assign(new Error('not a directory'), { code: 'ENOTDIR' });
            last = st;
        } catch (error) {
            throw systemError(error, shown(walked));
        }
    }
    const canonical = parts.length === 0 ? slash : joined(parts);
    let handle;
    try {
        handle = await open(canonical, constants.O_RDONLY | constants.O_DIRECTORY | constants.O_NOFOLLOW);
    } catch (error) {
        throw systemError(error, shown(canonical));
    }
    try {
        const st = await handle.stat({ bigint: true });
        // A component swapped while it was walked: the user chooses again.
        if (last && (st.dev !== last.dev || st.ino !== last.ino))
            throw new QelError({ kind: 'system', code: 'EAGAIN', detail: `${shown(canonical)} changed while it was taken` });
        return { path: asGiven(path, canonical), device: st.dev, inode: st.ino };
    } catch (error) {
        if (error instanceof QelError) throw error;
        throw systemError(error, shown(canonical));
    } finally {
        await handle.close().catch(() => undefined);
    }
}

/** Linux's own bound on the links one lookup follows. */
const linkLimit = 40;

/** A system error with a code of our own. */
function withCode(code: string, message: string): Error {
    return Object.assign(new Error(message), { code });
}

/** Every component of a path, empty ones dropped, "." and ".." kept. */
function parts(path: Buffer): Buffer[] {
    const found: Buffer[] = [];
    for (let start = 0; start <= path.length; ) {
        let end = path.indexOf(0x2f, start);
        if (end < 0) end = path.length;
        if (end > start) found.push(path.subarray(start, end));
        start = end + 1;
    }
    return found;
}

/**
 * Takes a path the user chose to keep out of reach, once, when the user
 * chooses it, as grantFolder takes the folder: the programs never follow a
 * symbolic link, so a protected path that is a link (a dotfile manager's
 * ~/.ssh linked into its repository) would protect only the link, and
 * foldergate refuses such a path with invalid_request in every run. The
 * result is what the path names now: every symbolic link followed (at
 * most 40), "." dropped and ".." taken against what was reached, as
 * realpath(3) does, in canonical form; a part that does not exist yet is
 * kept as spelled, so that a name made later is protected too. Keep the
 * result, and take it again when the user changes what a link points to.
 * A string for a string, else a Buffer. Rejects with invalid_argument
 * (empty, not absolute, a NUL byte, a lone surrogate) or system (ENOTDIR
 * for a file before the last component, ELOOP for too many links,
 * EACCES, ...).
 */
export async function resolveProtectedPath(path: Name): Promise<string | Buffer> {
    const bytes = bytesOf(path, 'the protected path');
    if (bytes[0] !== 0x2f) throw invalidArgument('the protected path is not absolute');
    // Last first, so that a link's target goes where the link stood.
    const pending = parts(bytes).reverse();
    let resolved: Buffer[] = [];
    // Where the components that do not exist begin (-1: none): kept as
    // spelled, until a ".." goes back above them.
    let missingFrom = -1;
    let links = 0;
    while (pending.length > 0) {
        const part = pending.pop() as Buffer;
        if (part.equals(dot)) continue;
        if (part.equals(dotDot)) {
            resolved.pop();
            if (resolved.length <= missingFrom) missingFrom = -1;
            continue;
        }
        const next = joined([...resolved, part]);
        if (missingFrom >= 0) {
            resolved.push(part);
            continue;
        }
        try {
            const st = await lstat(next);
            if (st.isSymbolicLink()) {
                if (++links > linkLimit) throw withCode('ELOOP', 'too many symbolic links');
                const target = await readlink(next, { encoding: 'buffer' });
                if (target[0] === 0x2f) resolved = [];
                pending.push(...parts(target).reverse());
                continue;
            }
            if (!st.isDirectory() && pending.length > 0) throw withCode('ENOTDIR', 'not a directory');
            resolved.push(part);
        } catch (error) {
            if ((error as NodeJS.ErrnoException).code !== 'ENOENT') throw systemError(error, shown(next));
            missingFrom = resolved.length;
            resolved.push(part);
        }
    }
    return asGiven(path, resolved.length === 0 ? slash : joined(resolved));
}

const dot = Buffer.from('.');
const dotDot = Buffer.from('..');

/** The folder's path as the programs take it; refused before anything starts when it cannot be one. */
export function checkFolder(folder: Folder): Buffer {
    if (typeof folder !== 'object' || folder === null) throw invalidArgument('no folder');
    const path = bytesOf(folder.path, 'the folder path');
    checkNumber(folder.device, "the folder's device number");
    checkNumber(folder.inode, "the folder's inode number");
    return path;
}

/** A device or inode number as the programs print and take it. */
export function checkNumber(value: unknown, what: string): bigint {
    if (typeof value !== 'bigint' || value < 0n || value > 0xffffffffffffffffn)
        throw invalidArgument(`${what} is not an unsigned 64-bit bigint`);
    return value;
}

/**
 * A protected path in the form the programs compare: absolute, no "." or
 * ".." component (such a path could never match, and would protect
 * nothing), repeated and trailing '/' folded.
 */
export function canonicalProtected(path: unknown): Buffer {
    const bytes = bytesOf(path, 'a protected path');
    if (bytes.length === 0) throw invalidArgument('a protected path is empty');
    if (bytes[0] !== 0x2f) throw invalidArgument(`the protected path ${shown(bytes)} is not absolute`);
    const parts = components(bytes);
    if (!parts) throw invalidArgument(`the protected path ${shown(bytes)} has a "." or ".." component`);
    return parts.length === 0 ? slash : joined(parts);
}

/** 64 lowercase hexadecimal digits: foldergate's revision, savegate's digest. */
export function isDigest(text: unknown): text is string {
    return typeof text === 'string' && /^[0-9a-f]{64}$/.test(text);
}

/** The SHA-256 of bytes as the programs print and compare it. */
export function digestOf(bytes: Uint8Array): string {
    return createHash('sha256').update(bytes).digest('hex');
}

