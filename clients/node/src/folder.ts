// The granted folder, the protected paths and digests: what a host keeps
// between runs and passes to every one.
import { createHash } from 'node:crypto';
import { constants } from 'node:fs';
import { lstat, open } from 'node:fs/promises';
import { invalidArgument, QelError, systemError } from './errors';

/**
 * A granted folder: its absolute path in canonical form (no repeated or
 * trailing '/'), and its device and inode numbers as `stat -c %d` and
 * `stat -c %i` print them. The numbers make a run refuse a different
 * folder put at the same path: store all three.
 */
export interface Folder {
    path: string;
    device: bigint;
    inode: bigint;
}

/** Components of an absolute path; undefined when one is "." or "..". */
function components(path: string): string[] | undefined {
    const parts = path.split('/').filter((part) => part !== '');
    return parts.some((part) => part === '.' || part === '..') ? undefined : parts;
}

/**
 * Takes the folder the user chose, once, when the user grants it. The path
 * is walked from "/" one component at a time without following any
 * symbolic link (a folder reached through a link would fail every later
 * run: resolve it once, when the user grants it, and keep the result).
 * Rejects with invalid_argument (not absolute, "." or "..", a NUL byte)
 * or system (ELOOP for a symbolic link on the way, ENOTDIR, ENOENT,
 * EACCES, ...).
 */
export async function grantFolder(path: string): Promise<Folder> {
    if (typeof path !== 'string' || !path.startsWith('/'))
        throw invalidArgument('the folder path is not absolute');
    if (path.includes('\0')) throw invalidArgument('the folder path holds a NUL byte');
    const parts = components(path);
    if (!parts) throw invalidArgument('the folder path has a "." or ".." component');
    let walked = '';
    let last = undefined as { dev: bigint; ino: bigint } | undefined;
    for (const part of parts) {
        walked += `/${part}`;
        try {
            const st = await lstat(walked, { bigint: true });
            if (st.isSymbolicLink()) throw Object.assign(new Error('a symbolic link'), { code: 'ELOOP' });
            if (!st.isDirectory()) throw Object.assign(new Error('not a directory'), { code: 'ENOTDIR' });
            last = st;
        } catch (error) {
            throw systemError(error, walked);
        }
    }
    const canonical = walked === '' ? '/' : walked;
    let handle;
    try {
        handle = await open(canonical, constants.O_RDONLY | constants.O_DIRECTORY | constants.O_NOFOLLOW);
    } catch (error) {
        throw systemError(error, canonical);
    }
    try {
        const st = await handle.stat({ bigint: true });
        // A component swapped while it was walked: the user chooses again.
        if (last && (st.dev !== last.dev || st.ino !== last.ino))
            throw new QelError({ kind: 'system', code: 'EAGAIN', detail: `${canonical} changed while it was taken` });
        return { path: canonical, device: st.dev, inode: st.ino };
    } catch (error) {
        if (error instanceof QelError) throw error;
        throw systemError(error, canonical);
    } finally {
        await handle.close().catch(() => undefined);
    }
}

/** The folder as the programs take it; refused before anything starts when it cannot be one. */
export function checkFolder(folder: Folder): void {
    if (typeof folder !== 'object' || folder === null) throw invalidArgument('no folder');
    if (typeof folder.path !== 'string' || folder.path.includes('\0'))
        throw invalidArgument('the folder path is not a string without NUL bytes');
    checkNumber(folder.device, "the folder's device number");
    checkNumber(folder.inode, "the folder's inode number");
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
export function canonicalProtected(path: unknown): string {
    if (typeof path !== 'string' || path === '') throw invalidArgument('a protected path is empty');
    if (!path.startsWith('/')) throw invalidArgument(`the protected path "${path}" is not absolute`);
    if (path.includes('\0')) throw invalidArgument('a protected path holds a NUL byte');
    const parts = components(path);
    if (!parts) throw invalidArgument(`the protected path "${path}" has a "." or ".." component`);
    return `/${parts.join('/')}`;
}

/** 64 lowercase hexadecimal digits: foldergate's revision, savegate's digest. */
export function isDigest(text: unknown): text is string {
    return typeof text === 'string' && /^[0-9a-f]{64}$/.test(text);
}

/** The SHA-256 of bytes as the programs print and compare it. */
export function digestOf(bytes: Uint8Array): string {
    return createHash('sha256').update(bytes).digest('hex');
}

/** A relative path or name as an argument: a string without NUL bytes (the program judges the rest). */
export function checkText(value: unknown, what: string): string {
    if (typeof value !== 'string') throw invalidArgument(`${what} is not a string`);
    if (value.includes('\0')) throw invalidArgument(`${what} holds a NUL byte`);
    return value;
}
