// One child per run: started with an exact argument vector and nothing
// else, fed and read through its three pipes, bounded by its time-out
// (SIGTERM with SIGCONT, the grace period, SIGKILL, the grace period once
// more, then given up), and judged by its exit status and its output.
import { ChildProcess, spawn } from 'node:child_process';
import { constants } from 'node:os';
import { ErrorFields, ErrorKind, invalidArgument, QelError, Staging, SweepHint } from './errors';
import { textOf } from './folder';
import { Program, publishedBy, Token, tokenOf } from './tokens';

/** Where the Debian package installs the programs. */
export const defaultFoldergate = '/usr/libexec/qel/foldergate';
export const defaultSavegate = '/usr/libexec/qel/savegate';

export interface Options {
    /** Absolute path of foldergate; defaultFoldergate when absent. */
    foldergate?: string;
    /** Absolute path of savegate; defaultSavegate when absent. */
    savegate?: string;
    /**
     * Milliseconds that bound each step that waits for a program: a whole
     * check, list, read, verify, cleanup or sweep; a publication from its
     * start to READY, and from the decision to its end. The time a Pending
     * waits for the host's decision is not counted. Default 30000.
     */
    timeout?: number;
    /** Milliseconds from SIGTERM to SIGKILL, and from SIGKILL to giving up. Default 2000. */
    grace?: number;
    /**
     * The programs' whole environment; default empty. They read none, but
     * glibc's dynamic loader reads some before a program's first
     * instruction, so before it hardens: a name beginning with "LD_",
     * "MALLOC_" or "GLIBC_TUNABLES", or one of GCONV_PATH, GETCONF_DIR,
     * HOSTALIASES, LOCALDOMAIN, LOCPATH, NIS_PATH, NLSPATH,
     * RESOLV_HOST_CONF, RES_OPTIONS, TMPDIR, TZDIR (the loader's list of
     * variables unsafe for secure execution) is refused: invalid_argument,
     * nothing started.
     */
    env?: Record<string, string>;
}

export interface Resolved {
    foldergate: string;
    savegate: string;
    timeout: number;
    grace: number;
    env: Record<string, string>;
}

// Longer than any token line of either program.
const errorLimit = 256;

function hasNul(text: string): boolean {
    return text.includes('\0');
}

const loaderPrefixes = ['LD_', 'MALLOC_', 'GLIBC_TUNABLES'];
const loaderNames = new Set([
    'GCONV_PATH', 'GETCONF_DIR', 'HOSTALIASES', 'LOCALDOMAIN', 'LOCPATH', 'NIS_PATH',
    'NLSPATH', 'RESOLV_HOST_CONF', 'RES_OPTIONS', 'TMPDIR', 'TZDIR',
]);

// What the dynamic loader reads, or drops for a set-user-ID program,
// before the program can harden itself.
function readByLoader(name: string): boolean {
    return loaderPrefixes.some((prefix) => name.startsWith(prefix)) || loaderNames.has(name);
}

function milliseconds(value: unknown, name: string, fallback: number): number {
    if (value === undefined) return fallback;
    // setTimeout takes at most 2^31 - 1 milliseconds.
    if (typeof value !== 'number' || !Number.isInteger(value) || value < 0 || value > 2147483647)
        throw invalidArgument(`${name} is not a whole number of milliseconds`);
    return value;
}

function programPath(value: unknown, name: string, fallback: string): string {
    if (value === undefined) return fallback;
    if (typeof value !== 'string' || !value.startsWith('/') || hasNul(value))
        throw invalidArgument(`the path of ${name} is not an absolute path`);
    return value;
}

export function resolveOptions(options: Options | undefined): Resolved {
    const given = options ?? {};
    if (typeof given !== 'object') throw invalidArgument('options is not an object');
    const env: Record<string, string> = {};
    if (given.env !== undefined) {
        if (typeof given.env !== 'object' || given.env === null)
            throw invalidArgument('env is not an object');
        for (const [name, value] of Object.entries(given.env)) {
            if (typeof value !== 'string' || name === '' || name.includes('=') || hasNul(name) ||
                hasNul(value))
                throw invalidArgument(`the environment entry "${name}" cannot be passed`);
            if (readByLoader(name))
                throw invalidArgument(
                    `the environment entry "${name}" is read by the dynamic loader before the program starts`,
                );
            env[name] = value;
        }
    }
    return {
        foldergate: programPath(given.foldergate, 'foldergate', defaultFoldergate),
        savegate: programPath(given.savegate, 'savegate', defaultSavegate),
        timeout: milliseconds(given.timeout, 'timeout', 30000),
        grace: milliseconds(given.grace, 'grace', 2000),
        env,
    };
}

export interface RunPlan {
    program: Program;
    /** Strings stand for their UTF-8 bytes. */
    args: (string | Buffer)[];
    options: Resolved;
    /** Bytes of standard output the protocol allows (not counted when streamed). */
    outputLimit: number;
    /** Set for publications: what a run that ends without its cleanup leaves. */
    sweep?: SweepHint;
}

/** Where in a publication a run ended: before or after the commit byte. */
export type Phase = 'before_commit' | 'after_commit';

function signalName(number: number): string | undefined {
    for (const [name, value] of Object.entries(constants.signals))
        if (value === number) return name;
    return undefined;
}

export class Run {
    readonly program: Program;
    private readonly plan: RunPlan;
    private child: ChildProcess | undefined;

    private outputChunks: Buffer[] = [];
    private outputSize = 0;
    private scanned = 0;
    private errors = '';
    /** Streamed standard output: false pauses the program's output until resumeOutput. */
    consumer: ((chunk: Buffer) => boolean) | undefined;
    /**
     * The host holds the streamed output (its clock stopped): what the
     * program left in its pipe when it exited waits for it.
     */
    held = false;

    violation: string | undefined;
    startError: NodeJS.ErrnoException | undefined;
    exitCode: number | null = null;
    exitSignal: string | null = null;
    exited = false;
    ended = false;
    unended = false;
    timedOut = false;
    killed = false;
    stopped = false;
    sinkStalled = false;
    /** savegate write: its STAGING line, once read. */
    staging: Staging | undefined;

    private terminating = false;
    /** The last signal terminate() sent: what ended a run the time-out ended. */
    private sent: 'SIGTERM' | 'SIGKILL' | undefined;
    private inputClosed = false;
    private deadline: NodeJS.Timeout | undefined;
    private killTimer: NodeJS.Timeout | undefined;
    private drainTimer: NodeJS.Timeout | undefined;
    private waiters: (() => void)[] = [];

    constructor(plan: RunPlan) {
        this.program = plan.program;
        this.plan = plan;
    }

    get grace(): number {
        return this.plan.options.grace;
    }

    private get path(): string {
        return this.program === 'foldergate' ? this.plan.options.foldergate : this.plan.options.savegate;
    }

    /**
     * The vector as Node can pass it: spawn takes only strings and passes
     * their UTF-8, so a vector with bytes that are not UTF-8 goes in the
     * programs' hexadecimal form, every argument after "--hex".
     */
    private vector(): string[] {
        const bytes = this.plan.args.map((argument) => (typeof argument === 'string' ? Buffer.from(argument, 'utf8') : argument));
        if (bytes.some((argument) => argument.includes(0))) throw invalidArgument('an argument holds a NUL byte');
        const texts = bytes.map(textOf);
        if (texts.every((text): text is string => text !== undefined)) return texts;
        return ['--hex', ...bytes.map((argument) => argument.toString('hex'))];
    }

    /** Starts the program; a failure to start ends the run with startError. */
    start(): void {
        const args = this.vector();
        let child: ChildProcess;
        try {
            // No shell, argv[0] the program's path, its own session (a
            // terminal's signals are the host's to pass on), working
            // directory "/", only the three pipes.
            child = spawn(this.path, args, {
                argv0: this.path,
                env: this.plan.options.env,
                cwd: '/',
                detached: true,
                shell: false,
                stdio: ['pipe', 'pipe', 'pipe'],
                windowsHide: true,
            });
        } catch (error) {
            this.startError = error as NodeJS.ErrnoException;
            this.finish();
            return;
        }
        this.child = child;
        // Every stream error is a fact about the run, judged by its status;
        // none may reach the host as an unhandled 'error' event.
        child.on('error', (error: NodeJS.ErrnoException) => {
            if (child.pid === undefined && !this.startError) {
                this.startError = error;
                this.finish();
            }
        });
        child.stdin?.on('error', () => undefined);
        child.stdout?.on('error', () => undefined);
        child.stderr?.on('error', () => undefined);
        child.stdout?.on('data', (chunk: Buffer) => this.takeOutput(chunk));
        child.stderr?.on('data', (chunk: Buffer) => this.takeErrors(chunk));
        child.on('exit', (code, signal) => {
            this.exited = true;
            this.exitCode = code;
            this.exitSignal = signal;
            this.clearKill();
            this.armDrain();
        });
        child.on('close', () => this.finish());
        this.restartClock();
    }

    // ---- output ----

    private takeOutput(chunk: Buffer): void {
        // Output of a refused or stopped run is drained and dropped.
        if (this.violation !== undefined || this.stopped) return;
        if (this.consumer) {
            if (!this.consumer(chunk)) this.child?.stdout?.pause();
            return;
        }
        if (chunk.length > this.plan.outputLimit - this.outputSize) {
            this.refuse('more output than the protocol allows');
            return;
        }
        this.outputChunks.push(chunk);
        this.outputSize += chunk.length;
        this.wake();
    }

    private takeErrors(chunk: Buffer): void {
        if (chunk.length > errorLimit - this.errors.length) {
            this.refuse('more on standard error than one token');
            return;
        }
        this.errors += chunk.toString('latin1');
    }

    resumeOutput(): void {
        this.child?.stdout?.resume();
    }

    output(): Buffer {
        if (this.outputChunks.length > 1) this.outputChunks = [Buffer.concat(this.outputChunks)];
        return this.outputChunks[0] ?? Buffer.alloc(0);
    }

    /** The next line of standard output, or null once the run ended or was refused without one. */
    async nextLine(): Promise<string | null> {
        for (;;) {
            if (this.violation !== undefined) return null;
            const out = this.output();
            const newline = out.indexOf(0x0a, this.scanned);
            if (newline >= 0) {
                const line = out.subarray(this.scanned, newline).toString('latin1');
                this.scanned = newline + 1;
                return line;
            }
            if (this.ended) return null;
            await new Promise<void>((resolve) => this.waiters.push(resolve));
        }
    }

    // ---- input ----

    /** Hands bytes to the program; resolves false when its input is closed. */
    write(chunk: Buffer): Promise<boolean> {
        const stdin = this.child?.stdin;
        if (!stdin || this.inputClosed || stdin.destroyed || this.ended) return Promise.resolve(false);
        return new Promise((resolve) => {
            stdin.write(chunk, (error) => resolve(!error));
        });
    }

    /** The last bytes, then the end of input. */
    endInput(chunk: Buffer): void {
        const stdin = this.child?.stdin;
        if (!stdin || this.inputClosed || stdin.destroyed) return;
        this.inputClosed = true;
        stdin.end(chunk);
    }

    /** Closes the program's input at once: a waiting publication is abandoned by it. */
    closeInput(): void {
        this.inputClosed = true;
        this.child?.stdin?.destroy();
    }

    get inputOpen(): boolean {
        return !this.inputClosed && !this.ended;
    }

    // ---- the clock and the end ----

    /** Bounds the next step by `ms` (the time-out unless given). */
    restartClock(ms: number = this.plan.options.timeout): void {
        this.stopClock();
        if (this.ended) return;
        this.deadline = setTimeout(() => this.expire(), ms);
    }

    /** The host is deciding: that time is its own. */
    stopClock(): void {
        if (this.deadline) clearTimeout(this.deadline);
        this.deadline = undefined;
    }

    private expire(): void {
        this.deadline = undefined;
        if (this.exited) {
            // Only our side is left: a consumer that stopped taking bytes.
            this.sinkStalled = true;
            this.giveUp();
            return;
        }
        if (!this.stopped) this.timedOut = true;
        this.terminate();
    }

    private signal(name: NodeJS.Signals): void {
        if (this.child && !this.exited) {
            try {
                this.child.kill(name);
            } catch {
                // Gone already: its exit is on its way.
            }
        }
    }

    /**
     * SIGTERM with SIGCONT (a stopped program must run its handler to
     * remove what it staged), SIGKILL after the grace period, and after
     * another grace period the call settles without it.
     */
    terminate(): void {
        if (this.terminating || this.ended) return;
        this.terminating = true;
        this.closeInput();
        this.sent = 'SIGTERM';
        this.signal('SIGTERM');
        this.signal('SIGCONT');
        this.killTimer = setTimeout(() => {
            this.killed = true;
            this.sent = 'SIGKILL';
            this.signal('SIGKILL');
            this.killTimer = setTimeout(() => {
                this.unended = true;
                this.giveUp();
            }, this.plan.options.grace);
        }, this.plan.options.grace);
    }

    private clearKill(): void {
        if (this.killTimer) clearTimeout(this.killTimer);
        this.killTimer = undefined;
    }

    // After the exit everything the program wrote is in the pipes; a
    // descendant that holds them open must not hold the call, unless the
    // consumer of streamed output is still taking it.
    private armDrain(): void {
        if (this.drainTimer) clearTimeout(this.drainTimer);
        this.drainTimer = setTimeout(() => {
            // The time-out still bounds a consumer that stopped taking bytes.
            if (this.consumer && this.child?.stdout?.isPaused() && (this.deadline || this.held)) {
                this.armDrain();
                return;
            }
            this.giveUp();
        }, this.plan.options.grace);
    }

    // The program could not be ended, or its pipes stay open: Node reaps
    // it whenever it goes, and it keeps nothing of the host alive.
    private giveUp(): void {
        const child = this.child;
        if (child) {
            child.stdin?.destroy();
            child.stdout?.destroy();
            child.stderr?.destroy();
            child.unref();
        }
        this.finish();
    }

    private finish(): void {
        if (this.ended) return;
        this.ended = true;
        this.stopClock();
        this.clearKill();
        if (this.drainTimer) clearTimeout(this.drainTimer);
        this.drainTimer = undefined;
        this.child?.stdin?.destroy();
        this.wake();
    }

    private wake(): void {
        const waiters = this.waiters;
        this.waiters = [];
        for (const wake of waiters) wake();
    }

    /** Resolves once the run has ended (or was given up). */
    async whenEnded(): Promise<void> {
        while (!this.ended) await new Promise<void>((resolve) => this.waiters.push(resolve));
    }

    /** Ends the run as refused: its output broke the protocol. */
    refuse(why: string): void {
        if (this.violation === undefined) this.violation = why;
        this.resumeOutput();
        this.wake();
        this.terminate();
    }

    /**
     * The host's AbortSignal: input closes (a publication then fails
     * cleanly in the program); a program that reads no input, or does not
     * end within the grace period, is terminated.
     */
    stop(now: boolean): void {
        if (this.ended || this.stopped) return;
        this.stopped = true;
        this.resumeOutput();
        this.closeInput();
        if (now) this.terminate();
        else this.restartClock(this.plan.options.grace);
    }

    // ---- what the end means ----

    cleanSuccess(): boolean {
        return (
            this.startError === undefined &&
            this.violation === undefined &&
            !this.unended &&
            !this.sinkStalled &&
            !this.stopped &&
            this.exited &&
            this.exitCode === 0 &&
            this.errors === ''
        );
    }

    /** Exit 1 and exactly one line that is a word of this program's table. */
    tokenSaid(): Token | undefined {
        if (!this.exited || this.exitCode !== 1 || !this.errors.endsWith('\n')) return undefined;
        return tokenOf(this.program, this.errors.slice(0, -1));
    }

    refusedWith(token: Token): boolean {
        return (
            this.violation === undefined &&
            !this.unended &&
            !this.timedOut &&
            this.tokenSaid() === token
        );
    }

    /** Ended by its own exit (a token, its handler, success), so it removed what it staged. */
    private endedByItself(): boolean {
        return this.exited && this.exitSignal === null;
    }

    /** What the run ended with; `kind`, when given, says why the client ended it. */
    failure(phase: Phase | undefined, detail?: string, kind?: ErrorKind): QelError {
        const fields: ErrorFields = { kind: 'protocol', program: this.program, staging: this.staging };
        const token = this.tokenSaid();
        const handled =
            this.exitCode !== null && this.exitCode > 128 && this.exitCode <= 128 + 64
                ? signalName(this.exitCode - 128)
                : undefined;
        if (this.startError) {
            fields.kind = 'not_started';
            fields.code = this.startError.code;
            fields.errno = typeof this.startError.errno === 'number' ? Math.abs(this.startError.errno) : undefined;
            fields.detail = this.path;
        } else if (this.violation !== undefined) {
            fields.kind = 'protocol';
            fields.detail = this.violation;
        } else if (this.unended) {
            fields.kind = 'timed_out';
            fields.detail = 'the program could not be ended';
        } else if (this.sinkStalled) {
            fields.kind = 'timed_out';
            fields.detail = 'the content could not be passed on in time';
        } else if (this.stopped) {
            fields.kind = 'stopped';
            fields.token = token;
            if (this.exitSignal) fields.signal = this.exitSignal;
        } else if (this.timedOut) {
            fields.kind = 'timed_out';
            fields.token = token;
            // Its input closes with the SIGTERM: a program that then ends
            // with its token was still ended by the time-out's signal.
            fields.signal = this.exitSignal ?? handled ?? this.sent;
        } else if (this.exitSignal) {
            fields.kind = 'signaled';
            fields.signal = this.exitSignal;
        } else if (token) {
            fields.kind = 'token';
            fields.token = token;
        } else if (handled) {
            fields.kind = 'signal_exit';
            fields.signal = handled;
        } else if (this.exitCode === 1) {
            fields.detail = `status 1 without one token of its own on standard error: "${this.errors.slice(0, 64)}"`;
        } else if (this.exitCode === 0) {
            fields.detail = `status 0 with standard error "${this.errors.slice(0, 64)}"`;
        } else {
            fields.detail = `exit status ${this.exitCode}`;
        }
        if (detail) fields.detail = fields.detail ? `${fields.detail}; ${detail}` : detail;
        if (kind) fields.kind = kind;
        fields.outcome = phase === 'after_commit' ? this.outcome(token, handled) : 'not_published';
        if (this.plan.sweep && !this.startError && !this.endedByItself())
            fields.sweep = { ...this.plan.sweep, staging: this.staging ?? this.plan.sweep.staging };
        return new QelError(fields);
    }

    // After the commit byte: a token or a handled signal's status is the
    // program's own word that nothing was published (a token given after
    // the rename: it was); anything else leaves it open.
    private outcome(token: Token | undefined, handled: string | undefined) {
        if (this.violation !== undefined || this.unended || !this.endedByItself()) return 'unknown';
        if (token) return publishedBy(this.program, token) ? 'published' : 'not_published';
        if (handled) return 'not_published';
        return 'unknown';
    }
}

export function startRun(plan: RunPlan): Run {
    const run = new Run(plan);
    run.start();
    return run;
}

/** A run that must end with exactly `expected` on standard output. */
export async function expect(run: Run, expected: string, phase?: Phase): Promise<void> {
    await run.whenEnded();
    if (!run.cleanSuccess()) throw run.failure(phase);
    if (run.output().toString('latin1') !== expected) {
        run.violation = `standard output is not "${expected.replace(/\n/g, '\\n')}"`;
        throw run.failure(phase);
    }
}
