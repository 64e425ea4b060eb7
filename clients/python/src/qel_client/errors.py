"""One exception for every way a call can fail, with what a host must know
to act: which kind of failure, the program's token, whether the
publication happened, and what may be left to sweep."""

from __future__ import annotations

import signal as _signal
from dataclasses import dataclass
from typing import Literal, Optional, Union

from .tokens import Program, Token, token_meaning

Kind = Literal[
    # The program refused with one of its tokens: `token`.
    'token',
    # The program was killed by a signal it does not handle: `signal`.
    'signaled',
    # The program exited with 128 plus `signal`: its handler ran and
    # removed what it staged.
    'signal_exit',
    # It outlived the time-out. `signal` is the signal that ended it
    # (SIGTERM: it cleaned up; SIGKILL: it may have left its staging
    # directory); None when nothing could end it (`detail` says so) or when
    # the host's side stopped taking the content.
    'timed_out',
    # The host stopped the call (asyncio cancellation, a threading.Event,
    # a progress callback that raised on a read); the program removed what
    # it staged.
    'stopped',
    # Its output or exit status is one the protocol does not allow: `detail`.
    'protocol',
    # It could not be started: `errno`.
    'not_started',
    # The call was refused before anything started: `detail`.
    'invalid_argument',
    # A seekable source changed while it was sent (device, inode, size,
    # modification or change time): abandoned, nothing published.
    'source_changed',
    # A call made for the host failed (taking a folder, reading the source,
    # writing to the host's sink): `errno`.
    'system',
]

#: Whether a publication took place. "not_published": the target is as it
#: was. "published": the new file stands at the target (a token given
#: after the rename, sync_failed: it is there, not yet durable).
#: "unknown": the program ended after the commit byte without saying how far
#: it got; read or verify before trying again.
Outcome = Literal['not_published', 'published', 'unknown']


@dataclass(frozen=True)
class Staging:
    """A savegate staging directory, as its write printed it on STAGING."""

    #: ".qel-delivery-" and 32 random hexadecimal digits.
    temporary: str
    device: int
    inode: int


@dataclass(frozen=True)
class SweepHint:
    """What a run that ended without its cleanup may have left: a hidden
    staging directory holding the content. foldergate's sweep of
    `directory` removes foldergate's; savegate's cleanup with `staging`
    (when the STAGING line came) or savegate's sweep removes savegate's."""

    program: Program
    #: foldergate: the directory, relative to the folder, that held the
    #: staging directory ("" for the folder itself), in the form the path
    #: was given (str or bytes).
    directory: Union[str, bytes]
    #: savegate: the staging directory, once its STAGING line was read.
    staging: Optional[Staging] = None


def _describe(error: QelError) -> str:
    kind = error.kind
    name = error.signal.name if error.signal is not None else None
    if kind == 'token':
        text = f"token {error.token}: {token_meaning(error.token, error.program) if error.token else ''}"
    elif kind == 'signaled':
        text = f'killed by {name}'
    elif kind == 'signal_exit':
        status = f' (status {128 + int(error.signal)})' if error.signal is not None else ''
        text = f'ended by {name}{status}: its handler removed what it staged'
    elif kind == 'timed_out':
        text = f'timed out, ended by {name}' if name else 'timed out'
        if error.token:
            text += f' (it said {error.token})'
    elif kind == 'stopped':
        text = 'stopped by the host'
    elif kind == 'protocol':
        text = 'protocol violation'
    elif kind == 'not_started':
        text = f'not started: {_errno_name(error.errno)}'
    elif kind == 'invalid_argument':
        text = 'invalid argument'
    elif kind == 'source_changed':
        text = 'the source changed while it was sent; the publication was abandoned'
    else:
        text = f'system error: {_errno_name(error.errno)}'
    if error.detail:
        text += f': {error.detail}'
    if error.outcome == 'published':
        text += '; the file is published'
    elif error.outcome == 'unknown':
        text += '; outcome unknown: verify'
    hint = error.sweep
    if hint is not None:
        if hint.staging is not None:
            where = f'savegate cleanup of {hint.staging.temporary}'
        elif hint.program == 'foldergate':
            where = f'foldergate sweep of {hint.directory!r}'
        else:
            where = 'savegate sweep of the folder'
        text += f'; its staging directory may be left: {where}'
    return text


def _errno_name(number: Optional[int]) -> str:
    import errno as _errno

    if number is None:
        return 'unknown error'
    return _errno.errorcode.get(number, str(number))


class QelError(Exception):
    """The one exception every call of this library raises."""

    kind: Kind
    #: The program the call ran, when it got that far.
    program: Optional[Program]
    #: kind "token" (and "stopped", "timed_out" or "source_changed" when the
    #: program said one): the program's word.
    token: Optional[Token]
    #: signaled, signal_exit, timed_out: the signal.
    signal: Optional[_signal.Signals]
    #: not_started, system: the errno value.
    errno: Optional[int]
    detail: str
    outcome: Outcome
    #: savegate write: set once its STAGING line was read, whatever happened next.
    staging: Optional[Staging]
    #: Set when the run may have left its staging directory behind.
    sweep: Optional[SweepHint]

    def __init__(
        self,
        kind: Kind,
        *,
        program: Optional[Program] = None,
        token: Optional[Token] = None,
        signal: Optional[_signal.Signals] = None,
        errno: Optional[int] = None,
        detail: str = '',
        outcome: Outcome = 'not_published',
        staging: Optional[Staging] = None,
        sweep: Optional[SweepHint] = None,
    ) -> None:
        self.kind = kind
        self.program = program
        self.token = token
        self.signal = signal
        self.errno = errno
        self.detail = detail
        self.outcome = outcome
        self.staging = staging
        self.sweep = sweep
        super().__init__(_describe(self))


def invalid_argument(detail: str) -> QelError:
    return QelError('invalid_argument', detail=detail)


def system_error(error: BaseException, detail: str, kind: Kind = 'system') -> QelError:
    """A failed call of our own, from the exception Python gave."""
    number = error.errno if isinstance(error, OSError) else None
    message = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
    return QelError(kind, errno=number, detail=f'{detail}: {message}')
