// One error class for every way a call can fail, with what a host must
// know to act: which kind of failure, the program's token, whether the
// publication happened, and what may be left to sweep.
import { constants } from 'node:os';
import { Program, Token, tokenMeaning } from './tokens';

export type ErrorKind =
    /** The program refused with one of its tokens: `token`. */
    | 'token'
    /** The program was killed by a signal it does not handle: `signal`. */
    | 'signaled'
    /** The program exited with 128 plus `signal`: its handler ran and removed what it staged. */
    | 'signal_exit'
    /**
     * It outlived the time-out. `signal` is the signal that ended it:
     * SIGTERM (it cleaned up, by its handler or with its token once its
     * input closed: `token` then says which) or SIGKILL (it may have left
     * its staging directory). Unset when nothing ended it: it could not be
     * ended even by SIGKILL (`detail` says so), or it had ended by itself
     * and the host's side stopped taking the content (readTo's descriptor).
     */
    | 'timed_out'
    /** The host stopped the call (its AbortSignal, a destroyed ReadStream, a read's onProgress that threw); the program removed what it staged. */
    | 'stopped'
    /** Its output or exit status is one the protocol does not allow: `detail`. */
    | 'protocol'
    /** It could not be started: `code`. */
    | 'not_started'
    /** The call was refused before anything started: `detail`. */
    | 'invalid_argument'
    /**
     * The `{ file }` source changed while it was sent (its device, inode,
     * size, modification or change time): what was sent may be neither
     * version, so the publication was abandoned and nothing published.
     * `token` is the program's word for the abandon, when it said one.
     */
    | 'source_changed'
    /** A call made for the host failed (taking a folder, reading the source, writing to the caller's descriptor): `code`. */
    | 'system';

/**
 * Whether a publication took place. "not_published": the target is as it
 * was. "published": the new file stands at the target (sync_failed: it is
 * there, its directory's flush failed). "unknown": the program ended after
 * it had the commit byte without saying how far it got; look (read or
 * verify) before trying again.
 */
export type Outcome = 'not_published' | 'published' | 'unknown';

/** A savegate staging directory, as its write printed it on its STAGING line. */
export interface Staging {
    /** ".qel-delivery-" and 32 random hexadecimal digits. */
    temporary: string;
    device: bigint;
    inode: bigint;
}

/**
 * What a run that ended without its cleanup may have left: a hidden
 * staging directory holding the content. foldergate.sweep with
 * `directory` removes foldergate's; savegate.cleanup with `staging` (when
 * the STAGING line came) or savegate.sweep removes savegate's.
 */
export interface SweepHint {
    program: Program;
    /**
     * foldergate: the directory, relative to the folder, that held the
     * staging directory ("" for the folder itself); a string when the
     * publication's path was one, else a Buffer.
     */
    directory: string | Buffer;
    /** savegate: the staging directory, once its STAGING line was read. */
    staging?: Staging;
}

export interface ErrorFields {
    kind: ErrorKind;
    program?: Program;
    token?: Token;
    signal?: string;
    code?: string;
    errno?: number;
    detail?: string;
    outcome?: Outcome;
    staging?: Staging;
    sweep?: SweepHint;
}

function signalNumber(name: string): number | undefined {
    return (constants.signals as Record<string, number>)[name];
}

function describe(fields: ErrorFields): string {
    let text: string;
    switch (fields.kind) {
        case 'token':
            text = `token ${fields.token}: ${fields.token ? tokenMeaning(fields.token, fields.program) : ''}`;
            break;
        case 'signaled':
            text = `killed by ${fields.signal}`;
            break;
        case 'signal_exit': {
            const number = fields.signal ? signalNumber(fields.signal) : undefined;
            const status = number === undefined ? '' : ` (status ${128 + number})`;
            text = `ended by ${fields.signal}${status}: its handler removed what it staged`;
            break;
        }
        case 'timed_out':
            text = fields.signal ? `timed out, ended by ${fields.signal}` : 'timed out';
            if (fields.token) text += ` (it said ${fields.token})`;
            break;
        case 'stopped':
            text = 'stopped by the host';
            break;
        case 'protocol':
            text = 'protocol violation';
            break;
        case 'not_started':
            text = `not started: ${fields.code ?? 'unknown error'}`;
            break;
        case 'invalid_argument':
            text = 'invalid argument';
            break;
        case 'source_changed':
            text = 'the source changed while it was sent; the publication was abandoned';
            break;
        case 'system':
            text = `system error: ${fields.code ?? 'unknown error'}`;
            break;
    }
    if (fields.detail) text += `: ${fields.detail}`;
    if (fields.outcome === 'published') text += '; the file is published';
    if (fields.outcome === 'unknown') text += '; outcome unknown: verify';
    if (fields.sweep) {
        const where = fields.sweep.staging
            ? `savegate cleanup of ${fields.sweep.staging.temporary}`
            : fields.sweep.program === 'foldergate'
              ? `foldergate sweep of "${fields.sweep.directory.toString()}"`
              : 'savegate sweep of the folder';
        text += `; its staging directory may be left: ${where}`;
    }
    return text;
}

/** The one error every call of this library rejects with. */
export class QelError extends Error {
    readonly kind: ErrorKind;
    /** The program the call ran, when it got that far. */
    readonly program: Program | undefined;
    /** kind "token" (and "stopped", "timed_out" or "source_changed" when the program said one): the program's word. */
    readonly token: Token | undefined;
    /** signaled, signal_exit, timed_out: the signal's name, "SIGTERM". */
    readonly signal: string | undefined;
    /** not_started, system: the error code, "ENOENT". */
    readonly code: string | undefined;
    readonly errno: number | undefined;
    readonly detail: string;
    readonly outcome: Outcome;
    /** savegate write: set once its STAGING line was read, whatever happened next. */
    readonly staging: Staging | undefined;
    /** Set when the run may have left its staging directory behind. */
    readonly sweep: SweepHint | undefined;

    constructor(fields: ErrorFields) {
        super(describe(fields));
        this.name = 'QelError';
        this.kind = fields.kind;
        this.program = fields.program;
        this.token = fields.token;
        this.signal = fields.signal;
        this.code = fields.code;
        this.errno = fields.errno;
        this.detail = fields.detail ?? '';
        this.outcome = fields.outcome ?? 'not_published';
        this.staging = fields.staging;
        this.sweep = fields.sweep;
    }
}

export function invalidArgument(detail: string): QelError {
    return new QelError({ kind: 'invalid_argument', detail });
}

/** A failed system call of our own, from the error Node gave. */
export function systemError(error: unknown, detail: string, kind: ErrorKind = 'system'): QelError {
    const e = error as NodeJS.ErrnoException;
    const code = typeof e?.code === 'string' ? e.code : undefined;
    const errno = typeof e?.errno === 'number' ? Math.abs(e.errno) : undefined;
    const message = e instanceof Error ? e.message : String(error);
    return new QelError({ kind, code, errno, detail: `${detail}: ${message}` });
}

/** A promise whose rejection never counts as unhandled: the caller may ignore it. */
export function quiet<T>(promise: Promise<T>): Promise<T> {
    promise.catch(() => undefined);
    return promise;
}
