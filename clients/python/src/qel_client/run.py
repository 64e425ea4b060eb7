"""One child per run: started with an exact argument vector and nothing
else, fed and read through its three pipes, bounded by its time-out
(SIGTERM with SIGCONT, the grace period, SIGKILL, the grace period once
more, then given up), and judged by its exit status and its output.

Everything here runs on an asyncio event loop: the host's for the
coroutines of qel_client.aio, the library's own thread for the blocking
calls."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
from dataclasses import dataclass, field
from typing import Awaitable, Callable, Literal, Mapping, Optional, Union

from .errors import Kind, Outcome, QelError, Staging, SweepHint, invalid_argument
from .tokens import Program, Token, published_by, token_of

#: Where the Debian package installs the programs.
default_foldergate = '/usr/libexec/qel/foldergate'
default_savegate = '/usr/libexec/qel/savegate'


@dataclass(frozen=True)
class Options:
    """How runs are started and bounded."""

    #: Absolute path of foldergate; default_foldergate when None.
    foldergate: Optional[Union[str, bytes]] = None
    #: Absolute path of savegate; default_savegate when None.
    savegate: Optional[Union[str, bytes]] = None
    #: Seconds that bound each step that waits for a program: a whole
    #: check, list, read, verify, cleanup or sweep; a publication from its
    #: start to READY, and from the decision to its end. The time a pending
    #: publication waits for the host's decision is not counted.
    timeout: float = 30.0
    #: Seconds from SIGTERM to SIGKILL, and from SIGKILL to giving up.
    grace: float = 2.0
    #: The programs' whole environment; default empty. They read none, but
    #: glibc's dynamic loader reads some before a program's first
    #: instruction, so before it hardens: a name beginning with "LD_",
    #: "MALLOC_" or "GLIBC_TUNABLES", or one of GCONV_PATH, GETCONF_DIR,
    #: HOSTALIASES, LOCALDOMAIN, LOCPATH, NIS_PATH, NLSPATH,
    #: RESOLV_HOST_CONF, RES_OPTIONS, TMPDIR, TZDIR, is refused with
    #: invalid_argument, nothing started.
    env: Optional[Mapping[Union[str, bytes], Union[str, bytes]]] = None


@dataclass(frozen=True)
class Resolved:
    foldergate: bytes
    savegate: bytes
    timeout: float
    grace: float
    env: dict[bytes, bytes]


# Longer than any token line of either program.
_error_limit = 256

_loader_prefixes = (b'LD_', b'MALLOC_', b'GLIBC_TUNABLES')
_loader_names = frozenset({
    b'GCONV_PATH', b'GETCONF_DIR', b'HOSTALIASES', b'LOCALDOMAIN', b'LOCPATH', b'NIS_PATH',
    b'NLSPATH', b'RESOLV_HOST_CONF', b'RES_OPTIONS', b'TMPDIR', b'TZDIR',
})


def _read_by_loader(name: bytes) -> bool:
    """What the dynamic loader reads, or drops for a set-user-ID program,
    before the program can harden itself."""
    return name.startswith(_loader_prefixes) or name in _loader_names


def _seconds(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value <= 2**31 / 1000:
        raise invalid_argument(f'{what} is not a number of seconds')
    return float(value)


def _program(value: object, what: str, fallback: str) -> bytes:
    if value is None:
        return fallback.encode()
    raw = os.fsencode(value) if isinstance(value, str) else value
    if not isinstance(raw, bytes) or not raw.startswith(b'/') or b'\0' in raw:
        raise invalid_argument(f'the path of {what} is not an absolute path')
    return raw


def _env_bytes(value: object, what: str) -> bytes:
    if isinstance(value, str):
        return os.fsencode(value)
    if isinstance(value, bytes):
        return value
    raise invalid_argument(f'{what} is not a str or bytes')


def resolve_options(options: Optional[Options]) -> Resolved:
    given = options if options is not None else Options()
    if not isinstance(given, Options):
        raise invalid_argument('options is not an Options')
    env: dict[bytes, bytes] = {}
    for key, value in (given.env or {}).items():
        name = _env_bytes(key, 'an environment name')
        text = _env_bytes(value, 'an environment value')
        if not name or b'=' in name or b'\0' in name or b'\0' in text:
            raise invalid_argument(f'the environment entry {name!r} cannot be passed')
        if _read_by_loader(name):
            raise invalid_argument(
                f'the environment entry {name!r} is read by the dynamic loader before the program starts')
        env[name] = text
    return Resolved(
        foldergate=_program(given.foldergate, 'foldergate', default_foldergate),
        savegate=_program(given.savegate, 'savegate', default_savegate),
        timeout=_seconds(given.timeout, 'timeout'),
        grace=_seconds(given.grace, 'grace'),
        env=env,
    )


@dataclass
class Plan:
    program: Program
    args: list[bytes]
    options: Resolved
    #: Bytes of standard output the protocol allows (not counted when streamed).
    output_limit: int
    #: Set for publications: what a run that ends without its cleanup leaves.
    sweep: Optional[SweepHint] = None


#: Where in a publication a run ended: before or after the commit byte.
Phase = Literal['before_commit', 'after_commit']


def _signal_of(number: int) -> Optional[signal.Signals]:
    try:
        return signal.Signals(number)
    except ValueError:
        return None


@dataclass
class Run:
    plan: Plan
    process: Optional[asyncio.subprocess.Process] = None
    pidfd: int = -1
    output: bytearray = field(default_factory=bytearray)
    errors: bytearray = field(default_factory=bytearray)
    #: Streamed standard output: each chunk is awaited before the next is read.
    consumer: Optional[Callable[[bytes], Awaitable[None]]] = None
    #: The host holds the streamed output (its clock stopped): what the
    #: program left in its pipe when it exited waits for it.
    held: bool = False
    violation: Optional[str] = None
    start_error: Optional[OSError] = None
    exit_code: Optional[int] = None
    exit_signal: Optional[signal.Signals] = None
    exited: bool = False
    ended: bool = False
    unended: bool = False
    timed_out: bool = False
    killed: bool = False
    stopped: bool = False
    sink_stalled: bool = False
    #: savegate write: its STAGING line, once read.
    staging: Optional[Staging] = None
    _scanned: int = 0
    _terminating: bool = False
    _sent: Optional[signal.Signals] = None
    _input_closed: bool = False
    _deadline: Optional[asyncio.TimerHandle] = None
    _kill_timer: Optional[asyncio.TimerHandle] = None
    _drain_timer: Optional[asyncio.TimerHandle] = None
    _changed: asyncio.Event = field(default_factory=asyncio.Event)
    _done: asyncio.Event = field(default_factory=asyncio.Event)
    _exit_seen: asyncio.Event = field(default_factory=asyncio.Event)
    _tasks: list[asyncio.Task[None]] = field(default_factory=list)
    #: The loop the run lives on: what another thread hands work to.
    loop: Optional[asyncio.AbstractEventLoop] = None

    @property
    def program(self) -> Program:
        return self.plan.program

    @property
    def grace(self) -> float:
        return self.plan.options.grace

    @property
    def path(self) -> bytes:
        options = self.plan.options
        return options.foldergate if self.program == 'foldergate' else options.savegate

    # ---- the start ----

    async def start(self) -> None:
        """Starts the program; a failure to start ends the run with start_error."""
        if any(b'\0' in argument for argument in self.plan.args):
            raise invalid_argument('an argument holds a NUL byte')
        try:
            # No shell, argv[0] the program's path, its own session (a
            # terminal's signals are the host's to pass on), working
            # directory "/", only the three pipes, SIGPIPE and SIGXFSZ back
            # to their defaults (Python ignores them).
            self.process = await asyncio.create_subprocess_exec(
                self.path, *self.plan.args,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=self.plan.options.env, cwd='/', start_new_session=True, close_fds=True,
                restore_signals=True, limit=65536)
        except OSError as error:
            self.start_error = error
            self._finish()
            return
        try:
            # Signals go to this process only, never to a later one that
            # got its number.
            self.pidfd = os.pidfd_open(self.process.pid)
        except OSError:
            self.pidfd = -1
        loop = self.loop = asyncio.get_running_loop()
        if self.pidfd >= 0:
            # Its exit, as soon as it happens: asyncio's own wait() returns
            # only once the pipes are closed too, which a sink that stopped
            # taking the content, or a descendant, can hold off.
            loop.add_reader(self.pidfd, self._exit_seen.set)
        else:
            loop.create_task(self._wait_by_asyncio())
        self._tasks = [
            loop.create_task(self._take_output()),
            loop.create_task(self._take_errors()),
            loop.create_task(self._supervise()),
            loop.create_task(self._input_closed_wait()),
        ]
        self.restart_clock()

    # ---- output ----

    async def _take_output(self) -> None:
        assert self.process is not None and self.process.stdout is not None
        stdout = self.process.stdout
        while True:
            try:
                chunk = await stdout.read(65536)
            except (OSError, ValueError):
                return
            if not chunk:
                return
            # Output of a refused or stopped run is drained and dropped.
            if self.violation is not None or self.stopped:
                continue
            if self.consumer is not None:
                await self.consumer(chunk)
                continue
            if len(chunk) > self.plan.output_limit - len(self.output):
                self.refuse('more output than the protocol allows')
                continue
            self.output += chunk
            self._wake()

    async def _input_closed_wait(self) -> None:
        # A write that met EPIPE leaves its error on the input's close; it
        # is the run's end that tells, not this.
        assert self.process is not None and self.process.stdin is not None
        try:
            await self.process.stdin.wait_closed()
        except Exception:
            pass

    async def _take_errors(self) -> None:
        assert self.process is not None and self.process.stderr is not None
        stderr = self.process.stderr
        while True:
            try:
                chunk = await stderr.read(4096)
            except (OSError, ValueError):
                return
            if not chunk:
                return
            if len(chunk) > _error_limit - len(self.errors):
                self.refuse('more on standard error than one token')
                continue
            self.errors += chunk

    async def _wait_by_asyncio(self) -> None:
        assert self.process is not None
        await self.process.wait()
        self._exit_seen.set()

    async def _status(self) -> int:
        """The exit status as asyncio reports it: negative for a signal."""
        assert self.process is not None
        if self.pidfd >= 0:
            asyncio.get_running_loop().remove_reader(self.pidfd)
            try:
                # WNOWAIT: the child watcher still reaps it.
                info = os.waitid(os.P_PIDFD, self.pidfd, os.WEXITED | os.WNOWAIT)
            except ChildProcessError:
                info = None
            if info is not None:
                return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status
        # Reaped already: the watcher's word is on its way to the loop.
        while self.process.returncode is None:
            await asyncio.sleep(0.001)
        return self.process.returncode

    async def _supervise(self) -> None:
        assert self.process is not None
        await self._exit_seen.wait()
        code = await self._status()
        self.exited = True
        if code < 0:
            self.exit_signal = _signal_of(-code)
        else:
            self.exit_code = code
        self._clear_kill()
        # After the exit everything the program wrote is in the pipes; a
        # descendant that holds them open must not hold the call.
        self._arm_drain()
        await asyncio.gather(self._tasks[0], self._tasks[1], return_exceptions=True)
        self._finish()

    def _arm_drain(self) -> None:
        if self._drain_timer is not None:
            self._drain_timer.cancel()
        self._drain_timer = asyncio.get_running_loop().call_later(self.grace, self._drained)

    def _drained(self) -> None:
        self._drain_timer = None
        # The time-out still bounds a consumer that is slow to take bytes.
        if self.consumer is not None and (self._deadline is not None or self.held) and not self.stopped:
            self._arm_drain()
            return
        self._give_up()

    def _wake(self) -> None:
        self._changed.set()
        self._changed = asyncio.Event()

    async def next_line(self) -> Optional[bytes]:
        """The next line of standard output, or None once the run ended or
        was refused without one."""
        while True:
            if self.violation is not None:
                return None
            newline = self.output.find(b'\n', self._scanned)
            if newline >= 0:
                line = bytes(self.output[self._scanned:newline])
                self._scanned = newline + 1
                return line
            if self.ended:
                return None
            await self._changed.wait()

    # ---- input ----

    async def write(self, chunk: Union[bytes, memoryview]) -> bool:
        """Hands bytes to the program; False when its input is closed."""
        stdin = self.process.stdin if self.process is not None else None
        if stdin is None or self._input_closed or self.ended or stdin.is_closing():
            return False
        try:
            stdin.write(chunk)
            await stdin.drain()
        except (OSError, RuntimeError):
            # EPIPE: the run has ended; its status says how.
            return False
        return not self._input_closed

    def end_input(self, chunk: bytes) -> None:
        """The last bytes, then the end of input."""
        stdin = self.process.stdin if self.process is not None else None
        if stdin is None or self._input_closed or stdin.is_closing():
            return
        self._input_closed = True
        try:
            stdin.write(chunk)
            stdin.close()
        except (OSError, RuntimeError):
            pass

    def close_input(self) -> None:
        """Closes the program's input at once: a waiting publication is
        abandoned by it."""
        self._input_closed = True
        stdin = self.process.stdin if self.process is not None else None
        if stdin is not None and not stdin.is_closing():
            stdin.transport.abort()

    @property
    def input_open(self) -> bool:
        return not self._input_closed and not self.ended

    # ---- the clock and the end ----

    def restart_clock(self, seconds: Optional[float] = None) -> None:
        """Bounds the next step by `seconds` (the time-out unless given)."""
        self.stop_clock()
        if self.ended:
            return
        delay = self.plan.options.timeout if seconds is None else seconds
        self._deadline = asyncio.get_running_loop().call_later(delay, self._expire)

    def stop_clock(self) -> None:
        """The host is deciding: that time is its own."""
        if self._deadline is not None:
            self._deadline.cancel()
        self._deadline = None

    def _expire(self) -> None:
        self._deadline = None
        if self.exited:
            # Only our side is left: a consumer that stopped taking bytes.
            self.sink_stalled = True
            self._give_up()
            return
        if not self.stopped:
            self.timed_out = True
        self.terminate()

    def _signal(self, number: signal.Signals) -> None:
        if self.process is None or self.exited:
            return
        try:
            if self.pidfd >= 0:
                signal.pidfd_send_signal(self.pidfd, number)
            else:
                self.process.send_signal(number)
        except (OSError, ProcessLookupError):
            pass  # gone already: its exit is on its way

    def terminate(self) -> None:
        """SIGTERM with SIGCONT (a stopped program must run its handler to
        remove what it staged), SIGKILL after the grace period, and after
        another grace period the call settles without it."""
        if self._terminating or self.ended:
            return
        self._terminating = True
        self.close_input()
        self._sent = signal.SIGTERM
        self._signal(signal.SIGTERM)
        self._signal(signal.SIGCONT)
        self._kill_timer = asyncio.get_running_loop().call_later(self.grace, self._kill)

    def _kill(self) -> None:
        self.killed = True
        self._sent = signal.SIGKILL
        self._signal(signal.SIGKILL)
        self._kill_timer = asyncio.get_running_loop().call_later(self.grace, self._unended)

    def _unended(self) -> None:
        self._kill_timer = None
        self.unended = True
        self._give_up()

    def _clear_kill(self) -> None:
        if self._kill_timer is not None:
            self._kill_timer.cancel()
        self._kill_timer = None

    def _give_up(self) -> None:
        """The program could not be ended, or its pipes stay open: its pipes
        close, and the child watcher reaps it whenever it goes; it keeps
        nothing of the host waiting."""
        if self.process is not None:
            transport = getattr(self.process, '_transport', None)
            if transport is not None:
                transport.close()
        self._finish()
        for task in self._tasks:
            task.cancel()

    def _finish(self) -> None:
        if self.ended:
            return
        self.ended = True
        self.stop_clock()
        self._clear_kill()
        if self._drain_timer is not None:
            self._drain_timer.cancel()
        self._drain_timer = None
        self.close_input()
        if self.pidfd >= 0:
            asyncio.get_running_loop().remove_reader(self.pidfd)
            os.close(self.pidfd)
            self.pidfd = -1
        if self.process is not None and self.exited:
            transport = getattr(self.process, '_transport', None)
            if transport is not None:
                transport.close()
        self._done.set()
        self._wake()

    async def ended_wait(self) -> None:
        """Returns once the run has ended (or was given up)."""
        await self._done.wait()

    def refuse(self, why: str) -> None:
        """Ends the run as refused: its output broke the protocol."""
        if self.violation is None:
            self.violation = why
        self._wake()
        self.terminate()

    def stop(self, now: bool) -> None:
        """The host stopped the call: input closes (a publication then fails
        cleanly in the program); a program that reads no input, or does not
        end within the grace period, is terminated."""
        if self.ended or self.stopped:
            return
        self.stopped = True
        self.close_input()
        if now:
            self.terminate()
        else:
            self.restart_clock(self.grace)

    # ---- what the end means ----

    def clean_success(self) -> bool:
        return (self.start_error is None and self.violation is None and not self.unended
                and not self.sink_stalled and not self.stopped and self.exited
                and self.exit_code == 0 and not self.errors)

    def token_said(self) -> Optional[Token]:
        """Exit 1 and exactly one line that is a word of this program's table."""
        if not self.exited or self.exit_code != 1 or not self.errors.endswith(b'\n'):
            return None
        return token_of(self.program, self.errors[:-1].decode('latin-1'))

    def refused_with(self, token: Token) -> bool:
        return (self.violation is None and not self.unended and not self.timed_out
                and self.token_said() == token)

    def _ended_by_itself(self) -> bool:
        """Ended by its own exit (a token, its handler, success), so it
        removed what it staged."""
        return self.exited and self.exit_signal is None

    def failure(self, phase: Optional[Phase], detail: str = '', kind: Optional[Kind] = None) -> QelError:
        """What the run ended with; `kind`, when given, says why the client
        ended it."""
        token = self.token_said()
        code = self.exit_code
        handled = _signal_of(code - 128) if code is not None and 128 < code <= 128 + 64 else None
        fields: dict[str, object] = {}
        what: Kind = 'protocol'
        said = ''
        if self.start_error is not None:
            what = 'not_started'
            fields['errno'] = self.start_error.errno
            said = os.fsdecode(self.path)
        elif self.violation is not None:
            said = self.violation
        elif self.unended:
            what = 'timed_out'
            said = 'the program could not be ended'
        elif self.sink_stalled:
            what = 'timed_out'
            said = 'the content could not be passed on in time'
        elif self.stopped:
            what = 'stopped'
            fields['token'] = token
            fields['signal'] = self.exit_signal
        elif self.timed_out:
            what = 'timed_out'
            fields['token'] = token
            # Its input closes with the SIGTERM: a program that then ends
            # with its token was still ended by the time-out's signal.
            fields['signal'] = self.exit_signal or handled or self._sent
        elif self.exit_signal is not None:
            what = 'signaled'
            fields['signal'] = self.exit_signal
        elif token is not None:
            what = 'token'
            fields['token'] = token
        elif handled is not None:
            what = 'signal_exit'
            fields['signal'] = handled
        elif code == 1:
            said = f'status 1 without one token of its own on standard error: {bytes(self.errors[:64])!r}'
        elif code == 0:
            said = f'status 0 with standard error {bytes(self.errors[:64])!r}'
        else:
            said = f'exit status {code}'
        if detail:
            said = f'{said}; {detail}' if said else detail
        outcome: Outcome = self._outcome(token, handled) if phase == 'after_commit' else 'not_published'
        sweep = None
        if self.plan.sweep is not None and self.start_error is None and not self._ended_by_itself():
            hint = self.plan.sweep
            sweep = SweepHint(hint.program, hint.directory, self.staging or hint.staging)
        return QelError(
            kind or what, program=self.program, detail=said, outcome=outcome, staging=self.staging,
            sweep=sweep, token=fields.get('token'),  # type: ignore[arg-type]
            signal=fields.get('signal'), errno=fields.get('errno'))  # type: ignore[arg-type]

    def _outcome(self, token: Optional[Token], handled: Optional[signal.Signals]) -> Outcome:
        """After the commit byte: a token or a handled signal's status is the
        program's own word that nothing was published (a token given after
        the rename: it was); anything else leaves it open."""
        if self.violation is not None or self.unended or not self._ended_by_itself():
            return 'unknown'
        if token is not None:
            return 'published' if published_by(self.program, token) else 'not_published'
        if handled is not None:
            return 'not_published'
        return 'unknown'


async def start_run(plan: Plan) -> Run:
    run = Run(plan)
    await run.start()
    return run


async def expect(run: Run, expected: bytes, phase: Optional[Phase] = None) -> None:
    """A run that must end with exactly `expected` on standard output."""
    await run.ended_wait()
    if not run.clean_success():
        raise run.failure(phase)
    if bytes(run.output) != expected:
        run.violation = f'standard output is not {expected!r}'
        raise run.failure(phase)


async def settle(run: Run) -> None:
    """Waits for the end of a run the caller is leaving (a cancelled call):
    it is bounded by the run's own clock, and cancelling it again leaves it
    to that clock."""
    try:
        await asyncio.shield(run.ended_wait())
    except asyncio.CancelledError:
        pass
