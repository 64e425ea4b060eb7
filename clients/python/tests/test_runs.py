"""How the client starts, bounds and ends the programs: the exact vector
and nothing else, a time-out on a stopped program, publications the host
stops that leave nothing, and killed runs that say what to sweep."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import threading
import time
from typing import AsyncIterator, Iterator

import pytest

import qel_client as q
from qel_client import foldergate as fg
from qel_client import savegate as sg
from qel_client.aio import foldergate as afg

from conftest import Scratch, children, only_child, probe_options, programs, raises, staged, state_of, until


python_ignores = 1 << (signal.SIGPIPE - 1) | 1 << (signal.SIGXFSZ - 1)


def ignored_by_host() -> int:
    with open('/proc/self/status', 'rb') as f:
        for line in f:
            if line.startswith(b'SigIgn:'):
                return int(line.split()[1], 16)
    raise AssertionError('no SigIgn line')


def test_the_exact_vector_an_empty_environment_and_a_session_of_its_own(scratch: Scratch) -> None:
    report = scratch.path + '.report'
    protected: list[q.Name] = [scratch.path + '/Private', scratch.path.encode() + b'/bad\xff']
    gate = fg.Gate(scratch.folder, protected, probe_options('R' + report, 's300', 'oOK\n'))
    done = threading.Thread(target=fg.check, args=(gate,))
    done.start()
    pid = only_child()
    with open(f'/proc/{pid}/stat', 'rb') as f:
        fields = f.read().rsplit(b')', 1)[1].split()
    done.join()
    # Session and process group: its own, no controlling terminal.
    assert int(fields[2]) == pid and int(fields[3]) == pid and int(fields[4]) == 0
    with open(report, 'rb') as f:
        lines = f.read().split(b'\n')[:-1]
    os.unlink(report)
    folder = scratch.folder
    assert [line[4:] for line in lines if line.startswith(b'arg ')] == [
        os.fsencode(probe_options().foldergate), b'check', os.fsencode(folder.path),  # type: ignore[arg-type]
        str(folder.device).encode(), str(folder.inode).encode(), b'', b'', b'', b'', b'',
        os.fsencode(protected[0]), protected[1]]
    # The script holds newlines: only its first line starts with "env ".
    assert [line[:14] for line in lines if line.startswith(b'env ')] == [b'env QEL_PROBE=']
    assert [line for line in lines if line.startswith(b'fd ')] == [b'fd 0', b'fd 1', b'fd 2']
    # Nothing blocked; ignored only what the host itself ignores (a shell's
    # background job ignores SIGINT and SIGQUIT), but SIGPIPE and SIGXFSZ,
    # which Python ignores for itself and puts back for the child.
    assert b'SigBlk:\t0000000000000000' in lines
    assert f'SigIgn:\t{ignored_by_host() & ~python_ignores:016x}'.encode() in lines
    assert b'cwd /' in lines


def test_a_stopped_program_is_continued_so_that_its_time_out_leaves_nothing(scratch: Scratch) -> None:
    gate = scratch.fg_with(timeout=0.5, grace=1.5)

    def chunks() -> Iterator[bytes]:
        yield b'x' * 65536
        os.kill(only_child(), signal.SIGSTOP)
        assert until(lambda: state_of(children()[0]) == 'T')
        for _ in range(15):
            yield b'x' * 65536

    error = raises(lambda: fg.stage_create(gate, 'a', q.Stream(chunks(), 16 * 65536)), 'timed_out')
    # Ended by the SIGTERM it could handle only once continued.
    assert error.signal == signal.SIGTERM, str(error)
    assert error.sweep is None and os.listdir(scratch.path) == []


def test_a_cancelled_streamed_publication_leaves_nothing(scratch: Scratch) -> None:
    gate = afg.Gate(scratch.folder, options=programs)
    sent = []

    async def slow() -> AsyncIterator[bytes]:
        while True:
            yield b'y' * 65536
            await asyncio.sleep(0.01)

    async def main() -> None:
        task = asyncio.create_task(afg.stage_create(gate, 'a', q.Stream(slow(), 1 << 24),
                                                    on_progress=lambda n, total: sent.append(n)))
        while len(sent) < 5:
            await asyncio.sleep(0.01)
        assert staged(scratch.path)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert os.listdir(scratch.path) == [] and not children()
    cancel = threading.Event()
    stopped = raises(lambda: sg.stage_write(scratch.sg, 'b', q.Stream(iter([b'z'] * 100000), 100000),
                                          digest='0' * 64, on_progress=lambda n, t: cancel.set() if n > 5000 else None,
                                          cancel=cancel), 'stopped')
    assert stopped.outcome == 'not_published' and os.listdir(scratch.path) == []


def test_a_killed_run_is_swept_while_a_live_one_is_left(scratch: Scratch) -> None:
    live = fg.stage_create(scratch.fg, 'live', b'kept')
    before = set(children())
    killed = fg.stage_create(scratch.fg, 'killed', b'lost')
    (pid,) = set(children()) - before
    os.kill(pid, signal.SIGKILL)
    assert until(lambda: state_of(pid) in ('Z', None))
    error = raises(killed.commit, 'signaled')
    assert error.signal == signal.SIGKILL and error.outcome == 'not_published'
    assert error.sweep is not None and error.sweep.directory == ''
    assert len(staged(scratch.path)) == 2
    swept = fg.sweep(scratch.fg, error.sweep.directory)
    assert (len(swept.removed), swept.failed, swept.left) == (1, 0, 1)
    live.commit()
    assert sorted(os.listdir(scratch.path)) == ['live']
    # savegate's: by the STAGING record, and by a sweep.
    before = set(children())
    delivery = sg.stage_write(scratch.sg, 'saved', b'lost')
    (pid,) = set(children()) - before
    os.kill(pid, signal.SIGKILL)
    error = raises(delivery.commit, 'signaled')
    assert error.sweep is not None and error.sweep.staging == delivery.staging
    sg.cleanup(scratch.sg, delivery.staging)
    assert os.listdir(scratch.path) == ['live']


def test_a_commit_the_program_never_answers_is_unknown(scratch: Scratch) -> None:
    options = probe_options('r3', 'oREADY\n', 'r1', 't', 'p', timeout=0.3, grace=0.3)
    pending = fg.stage_create(fg.Gate(scratch.folder, options=options), 'n', b'abc')
    error = raises(pending.commit, 'timed_out')
    assert error.signal == signal.SIGKILL and error.outcome == 'unknown' and error.sweep is not None


# FUSE_INIT is the only request answered: protocol 7.31, nothing offered.
_fuse_init = 26


def _serve(fd: int) -> None:
    while True:
        try:
            request = os.read(fd, (1 << 20) + 4096)
        except OSError:
            return  # the connection was aborted
        if int.from_bytes(request[4:8], 'little') == _fuse_init:
            reply = bytearray(16 + 64)
            reply[0:4] = len(reply).to_bytes(4, 'little')
            reply[8:16] = request[8:16]
            reply[16:20] = (7).to_bytes(4, 'little')
            reply[20:24] = (31).to_bytes(4, 'little')
            reply[36:40] = (4096).to_bytes(4, 'little')
            os.write(fd, reply)


@pytest.mark.skipif(os.getuid() != 0, reason='needs root to mount a FUSE file system')
def test_a_program_not_even_sigkill_ends_is_given_up(scratch: Scratch) -> None:
    mountpoint = os.path.join(scratch.path, 'stuck')
    os.mkdir(mountpoint)
    try:
        fuse = os.open('/dev/fuse', os.O_RDWR)
    except OSError as failure:
        pytest.skip(f'no FUSE device here: {failure}')
    mounted = subprocess.run(
        ['/usr/bin/mount', '-i', '-t', 'fuse', '-o', f'fd={fuse},rootmode=40000,user_id=0,group_id=0',
         'qel-test', mountpoint], pass_fds=(fuse,), capture_output=True)
    if mounted.returncode != 0:
        os.close(fuse)
        pytest.skip(f'a FUSE file system cannot be mounted here: {mounted.stderr!r}')
    server = threading.Thread(target=_serve, args=(fuse,), daemon=True)
    server.start()
    try:
        gate = scratch.fg_with(timeout=0.3, grace=0.3)
        started = time.monotonic()
        found: list[q.QelError] = []
        listing = threading.Thread(target=lambda: found.append(raises(
            lambda: fg.list(gate, 'stuck', 0, 10), 'timed_out')))
        listing.start()
        pid = only_child()
        listing.join(10)
        assert not listing.is_alive(), 'the call did not give up'
        (error,) = found
        assert 'could not be ended' in error.detail and error.signal is None
        assert time.monotonic() - started < 5
        assert state_of(pid) == 'D', 'still in the file system after SIGKILL'
    finally:
        # A forced unmount aborts the connection: the program dies of the
        # SIGKILL it already has, and the child watcher reaps it.
        subprocess.run(['/usr/bin/umount', '-f', mountpoint])
        server.join(5)
        os.close(fuse)
        subprocess.run(['/usr/bin/umount', '-l', mountpoint])
    assert until(lambda: not children()), 'reaped once it could die'
