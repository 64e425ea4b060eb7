"""foldergate's operations as blocking calls: the coroutines of
qel_client.aio.foldergate, run on the library's own loop thread. Each call
waits for its run and raises QelError; `cancel`, a threading.Event, stops
a streamed call (the program removes what it staged)."""

from __future__ import annotations

import threading
from typing import AsyncGenerator, Callable, Iterator, Optional

from . import _loop
from .aio import foldergate as _aio
from .aio.foldergate import Entry, File, Gate, Page, Sink, Streamed, page_limit, size_limit
from .folder import Name
from .source import Progress, Source
from .sweep import Swept

__all__ = ['Entry', 'File', 'Gate', 'Page', 'Pending', 'Sink', 'Streamed', 'check', 'list', 'list_all', 'page_limit',
           'read', 'read_to', 'size_limit', 'stage_create', 'stage_edit', 'stage_replace', 'sweep']


def check(gate: Gate) -> None:
    """The folder is still the granted one."""
    _loop.call(_aio.check(gate))


def list(gate: Gate, path: Name, offset: int, page_size: int) -> Page:
    """One page of the directory at `path` ("" for the folder): at most
    page_size (1 to 200) entries after the first `offset`."""
    return _loop.call(_aio.list(gate, path, offset, page_size))


def list_all(gate: Gate, path: Name, offset: int = 0) -> Iterator[Entry]:
    """A whole directory in one run (see qel_client.aio.foldergate.list_all),
    each entry as it arrives, taken on the library's loop one at a time.
    Leaving the loop early ends the run once the generator is closed: at
    once when nothing else refers to it, or with `contextlib.closing`."""
    entries = _aio.list_all(gate, path, offset)
    done = False
    try:
        while True:
            entry = _loop.call(_next(entries))
            if entry is None:
                done = True
                return
            yield entry
    finally:
        if not done:
            _loop.call(_close(entries))


async def _next(entries: AsyncGenerator[Entry, None]) -> Optional[Entry]:
    try:
        return await entries.__anext__()
    except StopAsyncIteration:
        return None


async def _close(entries: AsyncGenerator[Entry, None]) -> None:
    await entries.aclose()


def read(gate: Gate, path: Name) -> File:
    """The whole content of a regular single-link file of at most 16 MiB."""
    return _loop.call(_aio.read(gate, path))


def read_to(gate: Gate, path: Name, sink: Sink, *, on_progress: Optional[Callable[[int], None]] = None,
            cancel: Optional[threading.Event] = None) -> Streamed:
    """The content written to `sink` (a writable binary file object or a
    descriptor) as it arrives; the bytes are the file's content only if this
    returns. `on_progress` runs on the library's thread."""
    return _loop.call(_aio.read_to(gate, path, sink, on_progress=on_progress), cancel)


class Pending(_loop.Decided):
    """A publication staged and waiting for the host's decision (see
    qel_client.aio.foldergate.Pending). `with pending:` abandons it when the
    block is left undecided."""

    def __init__(self, staged: _aio.Pending) -> None:
        super().__init__(staged)
        #: The SHA-256 of the bytes sent: the revision once published.
        self.sent = staged.sent


def stage_create(gate: Gate, path: Name, source: Source, *, on_progress: Optional[Progress] = None,
                 cancel: Optional[threading.Event] = None) -> Pending:
    """Stages a new file at `path`; filename_exists if anything is there."""
    return Pending(_loop.call(_aio.stage_create(gate, path, source, on_progress=on_progress), cancel))


def stage_edit(gate: Gate, path: Name, source: Source, revision: str, *,
               on_progress: Optional[Progress] = None, cancel: Optional[threading.Event] = None) -> Pending:
    """Stages new content for `path`, only while it still has `revision`."""
    return Pending(_loop.call(_aio.stage_edit(gate, path, source, revision, on_progress=on_progress), cancel))


def stage_replace(gate: Gate, path: Name, source: Source, *, on_progress: Optional[Progress] = None,
                  cancel: Optional[threading.Event] = None) -> Pending:
    """Stages new content for `path`, whatever content it has now."""
    return Pending(_loop.call(_aio.stage_replace(gate, path, source, on_progress=on_progress), cancel))


def sweep(gate: Gate, path: Name) -> Swept:
    """Removes what publications killed by SIGKILL left in the directory at
    `path` ("" for the folder)."""
    return _loop.call(_aio.sweep(gate, path))
