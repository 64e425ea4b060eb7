"""foldergate's protocol as asyncio coroutines: the argument vector of each
operation, the lines it may print, and the publication handshake. Every
coroutine raises QelError; none blocks the event loop."""

from __future__ import annotations

import asyncio
import builtins
import hashlib
import threading
import os
import re
import stat
from dataclasses import dataclass, field
from typing import IO, AsyncGenerator, Callable, Final, Literal, Optional, Sequence, Union

from ..errors import QelError, SweepHint, invalid_argument, system_error
from ..folder import Folder, Name, as_given, bytes_of, canonical_protected, check_folder, digest_of, is_digest
from ..publish import Decision, Staged, stage
from ..run import Options, Plan, Run, expect, resolve_options, settle, start_run
from ..source import Progress, Source, prepare
from ..sweep import Swept, swept, sweep_output_limit

#: 16 MiB, inclusive: the largest file foldergate reads, edits or writes.
size_limit: Final = 16777216
#: The largest page a listing gives.
page_limit: Final = 200


@dataclass(frozen=True)
class Gate:
    """The granted folder, the protected paths and the options of every run."""

    folder: Folder
    #: Absolute paths foldergate never lists into, reads or writes at or
    #: below, as str or bytes. Each must be absolute without "." or ".."
    #: components (refused with invalid_argument: it would protect
    #: nothing); repeated and trailing '/' are folded.
    protected_paths: Sequence[Name] = ()
    options: Optional[Options] = None


# "READY\n" then "OK\n".
_publication_output_limit = 16
# An entry line: "ENTRY", type, size, the name in hexadecimal. Names of any
# length are encoded; 4096 bytes bounds what any file system returns.
_entry_line_limit = 64 + 2 * 4096


def _plan(gate: Gate, word: str, output_limit: int, *, path: bytes = b'', length: str = '',
          revision: str = '', offset: str = '', page_size: str = '',
          sweep_from: Optional[Union[str, bytes]] = None) -> Plan:
    if not isinstance(gate, Gate):
        raise invalid_argument('no foldergate Gate')
    folder_path = check_folder(gate.folder)
    options = resolve_options(gate.options)
    if isinstance(gate.protected_paths, (str, bytes)):
        raise invalid_argument('the protected paths are not a sequence of paths')
    protected = [canonical_protected(p) for p in gate.protected_paths]
    args = [word.encode(), folder_path, str(gate.folder.device).encode(), str(gate.folder.inode).encode(),
            path, length.encode(), revision.encode(), offset.encode(), page_size.encode(), *protected]
    hint = SweepHint('foldergate', sweep_from) if sweep_from is not None else None
    return Plan('foldergate', args, options, output_limit, hint)


def _relative(path: object) -> bytes:
    return bytes_of(path, 'the relative path')


async def _finished(run: Run) -> Run:
    """Waits for a run that reads no input; cancelling ends it first."""
    try:
        await run.ended_wait()
    except asyncio.CancelledError:
        run.stop(True)
        await settle(run)
        raise
    return run


async def check(gate: Gate) -> None:
    """The folder is still the granted one."""
    run = await _finished(await start_run(_plan(gate, 'check', 8)))
    await expect(run, b'OK\n')


# ---- list ----

@dataclass(frozen=True)
class Entry:
    type: Literal['directory', 'file']
    #: st_size; for a directory, what the file system reports.
    size: int
    #: The name's bytes, exactly: any byte but '/' and NUL.
    name: bytes

    @property
    def text(self) -> Optional[str]:
        """The name as text, where its bytes are valid UTF-8."""
        try:
            return self.name.decode('utf-8')
        except UnicodeDecodeError:
            return None


@dataclass(frozen=True)
class Page:
    entries: builtins.list[Entry] = field(default_factory=builtins.list)
    #: The offset of the next page.
    next: int = 0
    #: A further entry exists after this page.
    more: bool = False


_entry_form = re.compile(rb'ENTRY ([df]) ([0-9]+) ((?:[0-9a-f]{2})+)')
_page_form = re.compile(rb'PAGE ([0-9]+) ([01])')


def _parse_entry(line: bytes) -> Optional[Entry]:
    match = _entry_form.fullmatch(line)
    if not match:
        return None
    name = bytes.fromhex(match.group(3).decode())
    if name in (b'.', b'..') or b'/' in name or b'\0' in name:
        return None
    return Entry('directory' if match.group(1) == b'd' else 'file', int(match.group(2)), name)


def _parse_page(run: Run, offset: int, page_size: int) -> Page:
    def refuse(why: str) -> QelError:
        run.violation = why
        return run.failure(None)

    lines = bytes(run.output).split(b'\n')
    if lines.pop() != b'' or not lines:
        raise refuse('the listing does not end with a PAGE line')
    last = lines.pop()
    entries: builtins.list[Entry] = []
    for line in lines:
        entry = _parse_entry(line)
        if entry is None or len(entries) >= page_size:
            raise refuse('a listing line that is not an entry')
        entries.append(entry)
    match = _page_form.fullmatch(last)
    if not match:
        raise refuse('a listing line that is not an entry')
    following, more = int(match.group(1)), match.group(2) == b'1'
    if following != offset + len(entries) or (more and len(entries) != page_size):
        raise refuse('a PAGE line that does not fit its entries')
    return Page(entries, following, more)


def _whole(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 1 << 64:
        raise invalid_argument(f'{what} is not a whole number')
    return value


async def list(gate: Gate, path: Name, offset: int, page_size: int) -> Page:
    """One page of the directory at `path` inside the folder ("" for the
    folder itself): at most page_size (1 to 200) entries after the first
    `offset`. Only directories and single-link regular files are listed, in
    the order the directory gives them; every run counts from the first
    entry again."""
    _whole(offset, 'the offset')
    _whole(page_size, 'the page size')
    limit = (min(page_size, page_limit) + 1) * _entry_line_limit
    run = await start_run(_plan(gate, 'list', limit, path=_relative(path), offset=str(offset),
                                page_size=str(page_size)))
    await _finished(run)
    if not run.clean_success():
        raise run.failure(None)
    return _parse_page(run, offset, page_size)


def _drop_output(run: Run, arrived: asyncio.Queue[Optional[bytes]]) -> None:
    """Whatever the program still writes is taken and dropped."""
    run.consumer = None
    while not arrived.empty():
        arrived.get_nowait()


async def list_all(gate: Gate, path: Name, offset: int = 0) -> AsyncGenerator[Entry, None]:
    """A whole directory in one run of foldergate and one pass over it,
    each entry as it arrives: the same entries, in the same order and with
    the same checks, as the pages of list from `offset` on would give,
    without a pass over the entries before each page. While the loop's body
    takes its time the client stops reading (the program waits on a full
    pipe), so neither holds more than one read of lines, and the time-out
    bounds only the program's silence while the client waits for it, never
    the host's time. Closing the iterator early ends the run and returns
    once the program has ended: use `contextlib.aclosing` so that a break
    or an exception closes it at once (an iterator merely dropped is closed
    when it is collected). The run starts with the first iteration; an
    error is raised where the iteration reaches it (the entries already
    given were each as the program saw it, the listing incomplete: resume
    from offset plus the entries taken, or start again)."""
    _whole(offset, 'the offset')
    # The page size is checked as for a page and bounds nothing.
    run = await start_run(_plan(gate, 'listall', 0, path=_relative(path), offset=str(offset),
                                page_size=str(page_limit)))
    arrived: asyncio.Queue[Optional[bytes]] = asyncio.Queue(maxsize=1)

    async def consume(chunk: bytes) -> None:
        # Waits while the host holds the last chunk: the program's pipe fills.
        await arrived.put(chunk)

    async def ended() -> None:
        await run.ended_wait()
        await arrived.put(None)

    run.consumer = consume
    watcher = asyncio.ensure_future(ended())
    following = offset
    paged = False
    done = False
    rest = b''
    try:
        while run.violation is None:
            # The clock runs only while the client waits for the program.
            if not run.ended:
                run.restart_clock()
            chunk = await arrived.get()
            run.stop_clock()
            if chunk is None:
                break
            lines = (rest + chunk).split(b'\n')
            rest = lines.pop()
            for line in lines:
                if paged:
                    run.refuse('a line after the PAGE line')
                    break
                page = _page_form.fullmatch(line)
                if page:
                    if int(page.group(1)) != following or page.group(2) != b'0':
                        run.refuse('a PAGE line that does not fit its entries')
                        break
                    paged = True
                    continue
                entry = _parse_entry(line)
                if entry is None:
                    run.refuse('a listing line that is not an entry')
                    break
                following += 1
                run.held = True
                yield entry
                run.held = False
            if len(rest) > _entry_line_limit:
                run.refuse('a listing line longer than any entry line')
        if run.violation is not None:
            _drop_output(run, arrived)
        await run.ended_wait()
        if not run.clean_success():
            raise run.failure(None)
        if not paged or rest:
            run.violation = 'the listing does not end with a PAGE line'
            raise run.failure(None)
        done = True
    finally:
        run.held = False
        if not done and not run.ended:
            run.stop(True)
            _drop_output(run, arrived)
            await settle(run)
        watcher.cancel()


# ---- read ----

@dataclass(frozen=True)
class File:
    content: bytes
    #: Of exactly these bytes: pass it to stage_edit.
    revision: str


async def read(gate: Gate, path: Name) -> File:
    """The whole content of a regular single-link file of at most 16 MiB."""
    run = await _finished(await start_run(_plan(gate, 'read', size_limit, path=_relative(path))))
    if not run.clean_success():
        raise run.failure(None)
    content = bytes(run.output)
    return File(content, await asyncio.to_thread(digest_of, content))


@dataclass(frozen=True)
class Streamed:
    size: int
    revision: str


#: Where read_to writes: a writable binary file object, or a descriptor.
Sink = Union[IO[bytes], int]


async def read_to(gate: Gate, path: Name, sink: Sink, *,
                  on_progress: Optional[Callable[[int], None]] = None) -> Streamed:
    """The content written to `sink` as it arrives, never held whole. The
    bytes written are the file's content only if this returns: write into a
    temporary file and use it only on success. Each write runs in a thread
    of its own (a file object's write, or os.write on a duplicate of the
    descriptor), so that neither a slow disk nor a full pipe holds the loop;
    a sink that stops taking the content ends the call with timed_out.
    `on_progress(received)` after each piece; if it raises, the call stops
    (kind stopped)."""
    plan = _plan(gate, 'read', size_limit, path=_relative(path))
    write: Callable[[bytes], None]
    dup = -1
    if isinstance(sink, int) and not isinstance(sink, bool):
        try:
            dup = os.dup(sink)
        except OSError as error:
            raise system_error(error, f'taking descriptor {sink}') from None
        lock = threading.Lock()
        # [open, writing]: a write stuck on a stalled file system keeps the
        # duplicate until it returns, so it never writes to a number reused.
        state = [True, False]

        def write(chunk: bytes) -> None:
            with lock:
                if not state[0]:
                    return
                state[1] = True
            try:
                view = memoryview(chunk)
                while view:
                    view = view[os.write(dup, view):]
            finally:
                with lock:
                    state[1] = False
                    if not state[0]:
                        os.close(dup)

        def release() -> None:
            with lock:
                state[0] = False
                if not state[1]:
                    os.close(dup)
    elif hasattr(sink, 'write'):
        writer = sink

        def write(chunk: bytes) -> None:
            view = memoryview(chunk)
            while view:
                n = writer.write(view)
                view = view[n if n is not None else len(view):]
    else:
        raise invalid_argument('the sink is not a writable file object or a descriptor')
    hash = hashlib.sha256()
    received = 0
    failed: builtins.list[BaseException] = []
    run = Run(plan)

    async def consume(chunk: bytes) -> None:
        nonlocal received
        if failed or run.stopped:
            return
        if len(chunk) > size_limit - received:
            run.refuse('more content than the size limit')
            return
        received += len(chunk)
        hash.update(chunk)
        try:
            await asyncio.to_thread(write, chunk)
        except Exception as error:
            failed.append(error)
            run.refuse('the content could not be written to the sink')
            return
        if on_progress is not None:
            try:
                on_progress(received)
            except Exception:
                run.stop(True)

    run.consumer = consume
    try:
        await run.start()
        await _finished(run)
        if failed:
            raise system_error(failed[0], 'writing the content to the sink')
        if not run.clean_success():
            raise run.failure(None)
        return Streamed(received, hash.hexdigest())
    finally:
        if dup >= 0:
            release()


# ---- publications ----

class Pending(Staged):
    """A publication staged and waiting for the host's decision: foldergate
    printed READY and holds the content in a private staging directory;
    nothing at the target has changed yet. commit() publishes it by one
    atomic rename after foldergate has checked again that nothing was
    swapped; abandon() drops it. `async with pending:` abandons it when the
    block is left undecided. On a QelError from commit(), `outcome` says
    what happened: a token given after the rename (sync_failed) is
    "published"; another token or a handled signal's status is
    "not_published"; a killed or unended program is "unknown"."""

    def __init__(self, run: Run, sent: str) -> None:
        #: The SHA-256 of the bytes the client sent, which the file holds
        #: once published: the revision for a later stage_edit.
        self.sent = sent
        self._decision = Decision(run, b'READY\nOK\n', 'access_revoked')


def _parent_of(path: bytes) -> bytes:
    slash = path.rfind(b'/')
    return b'' if slash < 0 else path[:slash]


async def _publication(gate: Gate, given: Name, word: str, source: Source, revision: str,
                       on_progress: Optional[Progress]) -> Pending:
    path = _relative(given)
    content = prepare(source)
    try:
        plan = _plan(gate, word, _publication_output_limit, path=path, length=str(content.size),
                     revision=revision, sweep_from=as_given(given, _parent_of(path)))
        run = await start_run(plan)
    except BaseException:
        content.close()
        raise
    sent = hashlib.sha256()

    async def announce() -> bool:
        line = await run.next_line()
        if line is None:
            return False
        if line != b'READY':
            run.refuse('READY is not the first line')
            return False
        return True

    await stage(run, content, on_progress, announce, sent)
    return Pending(run, sent.hexdigest())


async def stage_create(gate: Gate, path: Name, source: Source, *,
                       on_progress: Optional[Progress] = None) -> Pending:
    """Stages a new file at `path`; it fails with filename_exists if
    anything is there."""
    return await _publication(gate, path, 'create', source, '', on_progress)


async def stage_edit(gate: Gate, path: Name, source: Source, revision: str, *,
                     on_progress: Optional[Progress] = None) -> Pending:
    """Stages new content for the file at `path`; it goes ahead only while
    the file still has `revision`: the one read() returned for the bytes the
    host last read."""
    if not is_digest(revision):
        raise invalid_argument('the revision is not 64 lowercase hexadecimal digits')
    return await _publication(gate, path, 'edit', source, revision, on_progress)


async def stage_replace(gate: Gate, path: Name, source: Source, *,
                        on_progress: Optional[Progress] = None) -> Pending:
    """Stages new content for the file at `path`, whatever content it has now."""
    return await _publication(gate, path, 'replace', source, '', on_progress)


# ---- sweep ----

async def sweep(gate: Gate, path: Name) -> Swept:
    """Removes, in the directory at `path` inside the folder ("" for the
    folder itself), the staging directories that publications killed by
    SIGKILL left behind with the user's content in them. A live publication
    holds a lock on its staged file, so its directory is left alone; so is
    everything that is not exactly what a killed run leaves. The `sweep`
    hint of a failed publication's QelError names the directory to pass."""
    run = await _finished(await start_run(_plan(gate, 'sweep', sweep_output_limit, path=_relative(path))))
    return await swept(run, b'OK')
