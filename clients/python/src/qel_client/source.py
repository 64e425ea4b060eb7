"""Content for a publication, sent to the program through one bounded
buffer: from memory, from a file the host names, from a descriptor or file
object, or from chunks with a declared size."""

from __future__ import annotations

import asyncio
import hashlib
import io
import os
import stat
from dataclasses import dataclass
from typing import (IO, Any, AsyncIterable, AsyncIterator, Awaitable, Callable, Iterable, Iterator,
                    Optional, Union)

from .errors import QelError, invalid_argument, system_error
from .folder import bytes_of, shown
from .run import Run

chunk_size = 65536


class Stream:
    """`size` bytes from `chunks`: an iterable or async iterable of bytes
    chunks, a binary file object, or a descriptor (a pipe, a socket). An
    iterable must end after exactly `size` bytes; fewer or more ends the run
    with the program's token (fewer: invalid_content from foldergate,
    size_mismatch from savegate; more is never sent: the program's input
    closes after `size` bytes and it abandons, access_revoked or
    cancelled), the error's detail saying which. A file object or
    descriptor gives its next `size` bytes."""

    def __init__(self, chunks: Union[Iterable[bytes], AsyncIterable[bytes], IO[bytes], int], size: int) -> None:
        if isinstance(size, bool) or not isinstance(size, int) or size < 0:
            raise invalid_argument("the stream's size is not a whole number of bytes")
        self.chunks = chunks
        self.size = size


#: What a publication sends: bytes, bytearray or memoryview (always
#: content, never a path; kept by reference, so leave it unchanged until
#: the staging call has returned); a file to send, named by an os.PathLike
#: only (pathlib.Path); a descriptor or binary file object of a regular file
#: (from its current offset to its end); or a Stream.
Source = Union[bytes, bytearray, memoryview, 'os.PathLike[str]', 'os.PathLike[bytes]', int, IO[bytes], Stream]

#: Bytes handed to the program so far, of the total; called after each piece.
Progress = Callable[[int, int], None]


@dataclass
class SendEnd:
    kind: str  # sent, closed, short, extra, changed, error
    sent: int = 0
    detail: str = ''
    error: Optional[QelError] = None


Put = Callable[[memoryview], Awaitable[bool]]


class Prepared:
    size: int

    async def send(self, put: Put, progress: Callable[[int], None]) -> SendEnd:
        raise NotImplementedError

    async def digest(self) -> Optional[str]:
        """Bytes in memory only: their SHA-256, for savegate's argument. A
        file or a Stream is read once, its digest computed as it is sent
        (None here)."""
        return None

    def close(self) -> None:
        pass


class _Memory(Prepared):
    def __init__(self, content: Union[bytes, bytearray, memoryview]) -> None:
        self.view = memoryview(content).cast('B')
        self.size = len(self.view)

    async def send(self, put: Put, progress: Callable[[int], None]) -> SendEnd:
        sent = 0
        while sent < self.size:
            piece = self.view[sent:sent + chunk_size]
            if not await put(piece):
                return SendEnd('closed')
            sent += len(piece)
            progress(sent)
        return SendEnd('sent')

    async def digest(self) -> str:
        # hashlib lets go of the GIL on large input: the loop goes on.
        return await asyncio.to_thread(lambda: hashlib.sha256(self.view).hexdigest())


def _identity(st: os.stat_result) -> tuple[int, int, int, int, int]:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


_identity_names = ('device', 'inode', 'size', 'modification time', 'change time')


class _Seekable(Prepared):
    """A regular file, read with pread from `start` through one buffer, in a
    thread so that a slow file system never holds the loop. It is examined
    before the first byte and again once the last one has gone."""

    def __init__(self, fd: int, owned: bool, start: int, what: str) -> None:
        self.fd = fd
        self.owned = owned
        self.start = start
        self.what = what
        self.opened = os.fstat(fd)
        self.size = max(self.opened.st_size - start, 0)
        self.buffer = bytearray(chunk_size)

    def changed(self) -> Optional[SendEnd]:
        try:
            now = os.fstat(self.fd)
        except OSError as error:
            return SendEnd('error', error=system_error(error, f'examining the source {self.what}'))
        differ = [name for name, a, b in zip(_identity_names, _identity(self.opened), _identity(now)) if a != b]
        if not differ:
            return None
        return SendEnd('changed', detail=f"the source {self.what} is not as it was opened: its {', '.join(differ)} differ")

    async def piece(self, position: int) -> int:
        want = min(chunk_size, self.size - position)
        view = memoryview(self.buffer)[:want]
        return await asyncio.to_thread(os.preadv, self.fd, [view], self.start + position)

    async def send(self, put: Put, progress: Callable[[int], None]) -> SendEnd:
        sent = 0
        while sent < self.size:
            try:
                n = await self.piece(sent)
            except OSError as error:
                return SendEnd('error', error=system_error(error, f'reading the source {self.what}'))
            if n == 0:
                return self.changed() or SendEnd('short', sent=sent)
            if not await put(memoryview(self.buffer)[:n]):
                return SendEnd('closed')
            sent += n
            progress(sent)
        return self.changed() or SendEnd('sent')

    def close(self) -> None:
        if self.owned:
            os.close(self.fd)
            self.owned = False


class _Chunks(Prepared):
    """A Stream: exactly `size` bytes, each piece fetched only once the
    program's pipe took the one before."""

    def __init__(self, stream: Stream) -> None:
        self.size = stream.size
        self.fetch = self._fetcher(stream.chunks)
        self.counts_extra = not isinstance(stream.chunks, int) and not hasattr(stream.chunks, 'read')

    def _fetcher(self, chunks: Any) -> Callable[[int], Awaitable[Optional[bytes]]]:
        if isinstance(chunks, int):
            fd = chunks

            async def from_fd(want: int) -> Optional[bytes]:
                return await asyncio.to_thread(os.read, fd, want)
            return from_fd
        if hasattr(chunks, 'read'):
            reader = chunks

            async def from_file(want: int) -> Optional[bytes]:
                got = await asyncio.to_thread(reader.read, want)
                return got if got is not None else b''
            return from_file
        if hasattr(chunks, '__aiter__'):
            iterator: AsyncIterator[bytes] = chunks.__aiter__()

            async def from_async(want: int) -> Optional[bytes]:
                try:
                    return await iterator.__anext__()
                except StopAsyncIteration:
                    return None
            return from_async
        if hasattr(chunks, '__iter__'):
            plain: Iterator[bytes] = iter(chunks)

            def step() -> Optional[bytes]:
                return next(plain, None)

            async def from_iterable(want: int) -> Optional[bytes]:
                return await asyncio.to_thread(step)
            return from_iterable
        raise invalid_argument("the stream's chunks are not an iterable, a file object or a descriptor")

    async def send(self, put: Put, progress: Callable[[int], None]) -> SendEnd:
        sent = 0
        while sent < self.size or self.counts_extra:
            try:
                chunk = await self.fetch(min(chunk_size, self.size - sent) or 1)
            except Exception as error:
                return SendEnd('error', error=system_error(error, 'reading the source stream'))
            if chunk is None or (not chunk and not self.counts_extra):
                break
            if not isinstance(chunk, (bytes, bytearray, memoryview)):
                return SendEnd('error', error=invalid_argument('the source stream gave a chunk that is not bytes'))
            view = memoryview(chunk).cast('B')
            if not len(view):
                continue
            if sent >= self.size:
                return SendEnd('extra')
            part = view[:self.size - sent]
            if not await put(part):
                return SendEnd('closed')
            sent += len(part)
            progress(sent)
            if len(part) < len(view):
                return SendEnd('extra')
        return SendEnd('sent') if sent == self.size else SendEnd('short', sent=sent)


def _regular_fd(fd: int) -> bool:
    try:
        return stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        return False


def prepare(source: object) -> Prepared:
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _Memory(source)
    if isinstance(source, str):
        raise invalid_argument('a str is neither content nor a file: give bytes, or a pathlib.Path to send a file')
    if isinstance(source, Stream):
        return _Chunks(source)
    if isinstance(source, os.PathLike):
        raw = bytes_of(os.fspath(source), 'the source file')
        try:
            fd = os.open(raw, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as error:
            raise system_error(error, f'opening the source {shown(raw)}') from None
        if not _regular_fd(fd):
            os.close(fd)
            raise invalid_argument(f'the source {shown(raw)} is not a regular file')
        return _Seekable(fd, True, 0, shown(raw))
    if isinstance(source, int) and not isinstance(source, bool):
        if not _regular_fd(source):
            raise invalid_argument(f'descriptor {source} is not a regular file: give it as Stream(fd, size)')
        return _Seekable(source, False, os.lseek(source, 0, os.SEEK_CUR), f'descriptor {source}')
    if isinstance(source, io.IOBase) or hasattr(source, 'fileno'):
        try:
            fd = source.fileno()
        except (OSError, ValueError, io.UnsupportedOperation):
            fd = -1
        if fd < 0 or not _regular_fd(fd):
            raise invalid_argument('the file object is not a regular file: give it as Stream(file, size)')
        if hasattr(source, 'flush'):
            source.flush()
        start = source.tell() if hasattr(source, 'tell') else os.lseek(fd, 0, os.SEEK_CUR)
        return _Seekable(fd, False, start, f'descriptor {fd}')
    raise invalid_argument('the content source is not bytes, a path, a descriptor, a file object or a Stream')


async def send_all(run: Run, content: Prepared, on_progress: Optional[Progress],
                   sent: Optional[Any] = None) -> SendEnd:
    """Sends the content while the run goes on, each piece through `sent`
    when given; a source that ends short, holds more, changed or fails
    closes the program's input, so that it fails or abandons cleanly."""
    thrown: list[QelError] = []

    def progress(count: int) -> None:
        if on_progress is None or thrown:
            return
        try:
            on_progress(count, content.size)
        except Exception as error:
            thrown.append(system_error(error, 'the progress callback raised'))
            run.stop(False)

    async def put(piece: memoryview) -> bool:
        if sent is not None:
            sent.update(piece)
        return await run.write(piece)

    end = await content.send(put, progress)
    if thrown:
        return SendEnd('error', error=thrown[0])
    if end.kind not in ('sent', 'closed'):
        run.close_input()
    return end
