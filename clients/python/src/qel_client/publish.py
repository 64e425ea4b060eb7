"""The staged publication both programs share: content in, the program's
announcement, then the host's decision, commit or abandon."""

from __future__ import annotations

import asyncio
from typing import Any, Awaitable, Callable, Optional, Self

from .errors import QelError, invalid_argument
from .run import Run, expect, settle
from .source import Prepared, Progress, send_all
from .tokens import Token


async def stage(run: Run, content: Prepared, on_progress: Optional[Progress],
                announce: Callable[[], Awaitable[bool]], sent: Optional[Any] = None) -> None:
    """Sends the content (through `sent`, when given) while `announce` reads
    the program's lines up to its READY; returns once both are done, or
    raises what the run ended with. Cancelling it stops the run: the
    program removes what it staged before CancelledError goes on."""
    try:
        sending = asyncio.ensure_future(send_all(run, content, on_progress, sent))
        try:
            announced = await announce()
            end = await sending
        finally:
            if not sending.done():
                sending.cancel()
        if end.kind == 'error':
            await run.ended_wait()
            assert end.error is not None
            raise end.error
        # A source of the wrong length closes the program's input after at
        # most its size: the program fails or abandons with its token
        # (extra bytes are never sent: one could be taken for the commit byte).
        if end.kind == 'extra':
            await run.ended_wait()
            raise run.failure('before_commit', f'the source holds more than its size of {content.size} bytes')
        if end.kind == 'changed':
            await run.ended_wait()
            raise run.failure('before_commit', f'{end.detail}; nothing was published', 'source_changed')
        if end.kind == 'short':
            await run.ended_wait()
            raise run.failure('before_commit', f'the source ended after {end.sent} of {content.size} bytes')
        if not announced or end.kind != 'sent' or run.stopped:
            if not run.ended and run.violation is None and not run.stopped:
                run.refuse('READY before the whole content was taken')
            await run.ended_wait()
            raise run.failure('before_commit')
        run.stop_clock()
    except asyncio.CancelledError:
        run.stop(False)
        await settle(run)
        raise
    finally:
        content.close()


class Decision:
    """A staged run waiting for the host's decision."""

    def __init__(self, run: Run, expected: bytes, abandoned: Token) -> None:
        self._run: Optional[Run] = run
        self._expected = expected
        self._abandoned = abandoned

    @property
    def waiting(self) -> bool:
        return self._run is not None

    def _take(self) -> Run:
        run = self._run
        if run is None:
            raise invalid_argument('the publication was already decided')
        self._run = None
        return run

    async def commit(self) -> None:
        run = self._take()
        if run.ended or run.exited or not run.input_open:
            await run.ended_wait()
            raise run.failure('before_commit', 'the program ended before the commit byte')
        run.restart_clock()
        run.end_input(b'C')
        try:
            await expect(run, self._expected, 'after_commit')
        except asyncio.CancelledError:
            # The byte has gone: the run goes on to its end, bounded by its
            # clock, and only its end says what became of the target.
            await settle(run)
            raise

    async def abandon(self) -> None:
        run = self._take()
        # Closing its input is the program's sign to remove what it staged;
        # that takes it no longer than the grace period.
        run.restart_clock(run.grace)
        run.close_input()
        await settle(run)
        if run.refused_with(self._abandoned):
            return
        if run.clean_success():
            raise QelError('protocol', program=run.program, detail='it published although no commit byte came',
                           outcome='published')
        raise run.failure('before_commit')

    def drop(self) -> None:
        """Left undecided (collected, from whatever thread): the input
        closes on the run's own loop, and the program abandons."""
        left = self._run
        self._run = None
        if left is None or left.loop is None or left.loop.is_closed():
            return
        run: Run = left

        def abandon() -> None:
            if not run.ended:
                run.restart_clock(run.grace)
                run.close_input()

        left.loop.call_soon_threadsafe(abandon)


class Staged:
    """What both programs' pending publications share: the decision, an
    `async with` that abandons one left undecided, and a drop when one is
    collected undecided."""

    _decision: Decision

    @property
    def waiting(self) -> bool:
        """Still waiting for commit or abandon."""
        return self._decision.waiting

    async def commit(self) -> None:
        """Publishes; on a QelError, `outcome` says what happened."""
        await self._decision.commit()

    async def abandon(self) -> None:
        """The program removes what it staged and confirms."""
        await self._decision.abandon()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, *exc: object) -> None:
        if self.waiting:
            await self.abandon()

    def __del__(self) -> None:
        try:
            self._decision.drop()
        except Exception:
            pass
