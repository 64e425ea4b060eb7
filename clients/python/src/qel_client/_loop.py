"""The blocking face's engine: the same coroutines as qel_client.aio, run on
one event loop that the library keeps in a thread of its own, so that a run
goes on (its clock, its pipes, its child's exit) while the host's thread
waits or decides."""

from __future__ import annotations

import asyncio
import concurrent.futures
import os
import signal
import threading
from typing import Any, Coroutine, Optional, Self, TypeVar

from .errors import QelError
from .publish import Staged

T = TypeVar('T')

_lock = threading.Lock()
_loop: Optional[asyncio.AbstractEventLoop] = None


def _serve(loop: asyncio.AbstractEventLoop, ready: threading.Event) -> None:
    # The children it starts inherit this thread's signal mask: none blocked.
    signal.pthread_sigmask(signal.SIG_SETMASK, set())
    asyncio.set_event_loop(loop)
    ready.set()
    loop.run_forever()


def loop() -> asyncio.AbstractEventLoop:
    global _loop
    with _lock:
        if _loop is None:
            made = asyncio.new_event_loop()
            ready = threading.Event()
            threading.Thread(target=_serve, args=(made, ready), name='qel-client', daemon=True).start()
            ready.wait()
            _loop = made
        return _loop


def _forget() -> None:
    # A forked child has no such thread: it makes its own on first use.
    global _loop, _lock
    _loop = None
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_forget)


async def _driven(coroutine: Coroutine[Any, Any, T], cancel: Optional[threading.Event],
                  stop: threading.Event) -> T:
    task = asyncio.ensure_future(coroutine)
    while not task.done():
        if stop.is_set() or (cancel is not None and cancel.is_set()):
            task.cancel()
            break
        await asyncio.wait({task}, timeout=0.05)
    try:
        return await task
    except asyncio.CancelledError:
        raise QelError('stopped', detail='stopped by the host; the program removed what it staged') from None


def call(coroutine: Coroutine[Any, Any, T], cancel: Optional[threading.Event] = None) -> T:
    """Runs one call to its end on the library's loop. Setting `cancel`
    stops it (QelError kind stopped, once the program removed what it
    staged); so does a KeyboardInterrupt in the waiting thread, which then
    goes on."""
    if _running_here():
        coroutine.close()
        raise RuntimeError('a blocking qel_client call inside the library\'s own loop: use qel_client.aio')
    stop = threading.Event()
    future = asyncio.run_coroutine_threadsafe(_driven(coroutine, cancel, stop), loop())
    try:
        return future.result()
    except KeyboardInterrupt:
        stop.set()
        try:
            future.result()
        except (QelError, concurrent.futures.CancelledError):
            pass
        raise


def _running_here() -> bool:
    try:
        return asyncio.get_running_loop() is _loop
    except RuntimeError:
        return False


class Decided:
    """What both programs' blocking pending publications share: the
    coroutine face's publication, decided from the host's thread, and a
    `with` that abandons one left undecided."""

    def __init__(self, staged: Staged) -> None:
        self._staged = staged

    @property
    def waiting(self) -> bool:
        return self._staged.waiting

    def commit(self) -> None:
        """Publishes; on a QelError, `outcome` says what happened."""
        call(self._staged.commit())

    def abandon(self) -> None:
        """The program removes what it staged and confirms."""
        call(self._staged.abandon())

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        if self.waiting:
            self.abandon()
