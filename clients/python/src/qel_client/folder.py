"""The granted folder, the protected paths and digests: what a host keeps
between runs and passes to every one."""

from __future__ import annotations

import errno
import hashlib
import os
import re
import stat
from dataclasses import dataclass
from typing import Union

from .errors import QelError, invalid_argument, system_error

#: A path or a name as the host gives it: a str, which stands for its
#: bytes as os.fsencode gives them (so a name os.listdir gave as text with
#: surrogate escapes goes back as the same bytes), or the bytes themselves.
Name = Union[str, bytes]


@dataclass(frozen=True)
class Folder:
    """A granted folder: its absolute path in canonical form (no repeated or
    trailing '/'), and its device and inode numbers as `stat -c %d` and
    `stat -c %i` print them. The numbers make a run refuse a different
    folder put at the same path: store all three. The path is a str when
    grant_folder was given one, else bytes."""

    path: Union[str, bytes]
    device: int
    inode: int


def bytes_of(value: object, what: str) -> bytes:
    """The exact bytes of a path or name as the programs take it; refused
    when it holds a NUL byte (the program judges the rest)."""
    if isinstance(value, str):
        try:
            raw = os.fsencode(value)
        except UnicodeError:
            raise invalid_argument(f'{what} has no form in bytes: give its bytes') from None
    elif isinstance(value, (bytes, bytearray, memoryview)):
        raw = bytes(value)
    else:
        raise invalid_argument(f'{what} is not a str or bytes')
    if b'\0' in raw:
        raise invalid_argument(f'{what} holds a NUL byte')
    return raw


def as_given(given: object, raw: bytes) -> Union[str, bytes]:
    """Bytes handed back in the form the host gave: a str for a str."""
    return os.fsdecode(raw) if isinstance(given, str) else raw


def shown(raw: bytes) -> str:
    """Bytes for a message: as text where they are UTF-8, else in hexadecimal."""
    try:
        return repr(raw.decode('utf-8'))
    except UnicodeDecodeError:
        return f'(hexadecimal {raw.hex()})'


def _components(path: bytes) -> list[bytes]:
    return [part for part in path.split(b'/') if part]


def _joined(parts: list[bytes]) -> bytes:
    return b''.join(b'/' + part for part in parts) or b'/'


def grant_folder(path: Name) -> Folder:
    """Takes the folder the user chose, once, when the user grants it. The
    path is walked from "/" one component at a time without following any
    symbolic link (a folder reached through one would fail every later run:
    resolve it once, os.path.realpath, show it, keep it). Raises QelError
    invalid_argument (not absolute, "." or "..", a NUL byte) or system
    (ELOOP for a symbolic link on the way, ENOTDIR, ENOENT, EACCES, ...)."""
    raw = bytes_of(path, 'the folder path')
    if not raw.startswith(b'/'):
        raise invalid_argument('the folder path is not absolute')
    parts = _components(raw)
    if any(part in (b'.', b'..') for part in parts):
        raise invalid_argument('the folder path has a "." or ".." component')
    flags = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    fd = os.open(b'/', flags)
    try:
        for count, part in enumerate(parts, 1):
            walked = _joined(parts[:count])
            try:
                st = os.stat(part, dir_fd=fd, follow_symlinks=False)
                if stat.S_ISLNK(st.st_mode):
                    raise OSError(errno.ELOOP, 'a symbolic link')
                if not stat.S_ISDIR(st.st_mode):
                    raise OSError(errno.ENOTDIR, 'not a directory')
                next_fd = os.open(part, flags, dir_fd=fd)
            except OSError as error:
                raise system_error(error, shown(walked)) from None
            os.close(fd)
            fd = next_fd
            opened = os.fstat(fd)
            # A component swapped while it was walked: the user chooses again.
            if (opened.st_dev, opened.st_ino) != (st.st_dev, st.st_ino):
                raise QelError('system', errno=errno.EAGAIN, detail=f'{shown(walked)} changed while it was taken')
        st = os.fstat(fd)
        return Folder(as_given(path, _joined(parts)), st.st_dev, st.st_ino)
    finally:
        os.close(fd)


#: Linux's own bound on the links one lookup follows.
_link_limit = 40


def resolve_protected_path(path: Name) -> Union[str, bytes]:
    """Takes a path the user chose to keep out of reach, once, when the user
    chooses it, as grant_folder takes the folder: the programs never follow
    a symbolic link, so a protected path that is a link would protect only
    the link, and foldergate refuses such a path with invalid_request. The
    result is what the path names now: every symbolic link followed (at most
    40), "." dropped and ".." taken against what was reached, as realpath(3)
    does, in canonical form; a part that does not exist yet is kept as
    spelled. A str for a str, else bytes. Raises QelError invalid_argument
    or system (ENOTDIR, ELOOP, EACCES, ...)."""
    raw = bytes_of(path, 'the protected path')
    if not raw.startswith(b'/'):
        raise invalid_argument('the protected path is not absolute')
    # Last first, so that a link's target goes where the link stood.
    pending = _components(raw)[::-1]
    resolved: list[bytes] = []
    # Where the components that do not exist begin (-1: none): kept as
    # spelled, until a ".." goes back above them.
    missing_from = -1
    links = 0
    while pending:
        part = pending.pop()
        if part == b'.':
            continue
        if part == b'..':
            if resolved:
                resolved.pop()
            if len(resolved) <= missing_from:
                missing_from = -1
            continue
        walked = _joined(resolved + [part])
        if missing_from >= 0:
            resolved.append(part)
            continue
        try:
            st = os.lstat(walked)
            if stat.S_ISLNK(st.st_mode):
                links += 1
                if links > _link_limit:
                    raise OSError(errno.ELOOP, 'too many symbolic links')
                target = os.readlink(walked)
                if target.startswith(b'/'):
                    resolved = []
                pending.extend(_components(target)[::-1])
                continue
            if not stat.S_ISDIR(st.st_mode) and pending:
                raise OSError(errno.ENOTDIR, 'not a directory')
            resolved.append(part)
        except OSError as error:
            if error.errno != errno.ENOENT:
                raise system_error(error, shown(walked)) from None
            missing_from = len(resolved)
            resolved.append(part)
    return as_given(path, _joined(resolved))


def check_number(value: object, what: str) -> int:
    """A device or inode number as the programs print and take it."""
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 1 << 64:
        raise invalid_argument(f'{what} is not an unsigned 64-bit number')
    return value


def check_folder(folder: object) -> bytes:
    """The folder's path as the programs take it; refused before anything
    starts when it cannot be one."""
    if not isinstance(folder, Folder):
        raise invalid_argument('no Folder')
    raw = bytes_of(folder.path, 'the folder path')
    check_number(folder.device, "the folder's device number")
    check_number(folder.inode, "the folder's inode number")
    return raw


def canonical_protected(path: object) -> bytes:
    """A protected path in the form the programs compare: absolute, no "."
    or ".." component (it could never match, and would protect nothing),
    repeated and trailing '/' folded."""
    raw = bytes_of(path, 'a protected path')
    if not raw:
        raise invalid_argument('a protected path is empty')
    if not raw.startswith(b'/'):
        raise invalid_argument(f'the protected path {shown(raw)} is not absolute')
    parts = _components(raw)
    if any(part in (b'.', b'..') for part in parts):
        raise invalid_argument(f'the protected path {shown(raw)} has a "." or ".." component')
    return _joined(parts)


_digest_form = re.compile(r'[0-9a-f]{64}')


def is_digest(text: object) -> bool:
    """64 lowercase hexadecimal digits: foldergate's revision, savegate's digest."""
    return isinstance(text, str) and _digest_form.fullmatch(text) is not None


def digest_of(content: Union[bytes, bytearray, memoryview]) -> str:
    """The SHA-256 of bytes as the programs print and compare it."""
    return hashlib.sha256(content).hexdigest()
