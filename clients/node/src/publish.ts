// The staged publication both programs share: content in, the program's
// announcement, then the host's decision, commit or abandon.
import { Hash } from 'node:crypto';
import { invalidArgument, QelError } from './errors';
import { expect, Run } from './run';
import { Prepared, sendAll, SendOptions } from './source';
import { Token } from './tokens';

function stoppedBeforeStart(): QelError {
    return new QelError({ kind: 'stopped', detail: 'aborted before the program was started' });
}

export function refuseIfAborted(options: { signal?: AbortSignal }): void {
    if (options.signal?.aborted) throw stoppedBeforeStart();
}

/**
 * Sends the content (through `sent`, when given) while `announce` reads
 * the program's lines up to its READY; returns once both are done, or
 * throws what the run ended with.
 */
export async function stage(
    run: Run,
    content: Prepared,
    options: SendOptions,
    announce: () => Promise<boolean>,
    sent?: Hash,
): Promise<void> {
    const signal = options.signal;
    const onAbort = () => run.stop(false);
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
        const sending = sendAll(run, content, options, sent);
        const announced = await announce();
        const end = await sending;
        if (end.kind === 'error') {
            await run.whenEnded();
            throw end.error;
        }
        // A source of the wrong length closes the program's input after
        // at most its size: the program fails or abandons with its token
        // (extra bytes are never sent: one could be taken for the commit byte).
        if (end.kind === 'extra') {
            await run.whenEnded();
            throw run.failure('before_commit', `the source holds more than its size of ${content.size} bytes`);
        }
        // Its input closed without the commit byte, whatever it announced:
        // the program abandons.
        if (end.kind === 'changed') {
            await run.whenEnded();
            throw run.failure('before_commit', `${end.detail}; nothing was published`, 'source_changed');
        }
        if (end.kind === 'short') {
            await run.whenEnded();
            throw run.failure('before_commit', `the source ended after ${end.sent} of ${content.size} bytes`);
        }
        if (!announced || end.kind !== 'sent' || run.stopped) {
            if (!run.ended && run.violation === undefined && !run.stopped)
                run.refuse('READY before the whole content was taken');
            await run.whenEnded();
            throw run.failure('before_commit');
        }
        run.stopClock();
    } finally {
        signal?.removeEventListener('abort', onAbort);
        await content.close();
    }
}

/** A staged run waiting for the host's decision. */
export class Decision {
    private run: Run | undefined;

    constructor(
        run: Run,
        private readonly expected: () => string,
        private readonly abandoned: Token,
    ) {
        this.run = run;
    }

    /** Still waiting for commit or abandon. */
    get waiting(): boolean {
        return this.run !== undefined;
    }

    private take(): Run {
        const run = this.run;
        if (!run) throw invalidArgument('the publication was already decided');
        this.run = undefined;
        return run;
    }

    async commit(): Promise<void> {
        const run = this.take();
        if (run.ended || run.exited || !run.inputOpen) {
            await run.whenEnded();
            throw run.failure('before_commit', 'the program ended before the commit byte');
        }
        run.restartClock();
        run.endInput(Buffer.from('C'));
        await expect(run, this.expected(), 'after_commit');
    }

    async abandon(): Promise<void> {
        const run = this.take();
        // Closing its input is the program's sign to remove what it staged;
        // that takes it no longer than the grace period.
        run.restartClock(run.grace);
        run.closeInput();
        await run.whenEnded();
        if (run.refusedWith(this.abandoned)) return;
        if (run.cleanSuccess())
            throw new QelError({
                kind: 'protocol',
                program: run.program,
                detail: 'it published although no commit byte came',
                outcome: 'published',
            });
        throw run.failure('before_commit');
    }
}
