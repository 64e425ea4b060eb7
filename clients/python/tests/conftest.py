"""What every test shares: the programs under test, fresh folders, the
stand-in program, the children of this process, and the check that a test
left no child and no descriptor behind."""

from __future__ import annotations

import os
import shutil
import tempfile
import time
from dataclasses import dataclass, replace
from typing import Any, Callable, Iterator

import pytest

import qel_client as q
from qel_client import foldergate as fg
from qel_client import savegate as sg

foldergate_path = os.environ.get('QEL_TEST_FOLDERGATE', '')
savegate_path = os.environ.get('QEL_TEST_SAVEGATE', '')
probe_path = os.environ.get('QEL_TEST_PROBE', '')
if not (foldergate_path and savegate_path and probe_path):
    raise RuntimeError('QEL_TEST_FOLDERGATE, QEL_TEST_SAVEGATE and QEL_TEST_PROBE name the programs: '
                       'run the tests with clients/python/scripts/test')

FgGate = fg.Gate
SgGate = sg.Gate
programs = q.Options(foldergate=foldergate_path, savegate=savegate_path, timeout=10, grace=1)


@dataclass
class Scratch:
    path: str
    folder: q.Folder
    fg: FgGate
    sg: SgGate

    def options(self, **changes: Any) -> q.Options:
        return replace(programs, **changes)

    def fg_with(self, **changes: Any) -> FgGate:
        return FgGate(self.folder, self.fg.protected_paths, self.options(**changes))

    def sg_with(self, **changes: Any) -> SgGate:
        return SgGate(self.folder, self.options(**changes))


def children() -> list[int]:
    """The pids of this process's children, from /proc."""
    found = []
    me = os.getpid()
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat', 'rb') as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b')') + 2:].split()
        if int(fields[1]) == me:
            found.append(int(entry))
    return found


def state_of(pid: int) -> str | None:
    try:
        with open(f'/proc/{pid}/stat', 'rb') as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rfind(b')') + 2:].split()[0].decode()


def until(condition: Callable[[], bool], seconds: float = 5.0) -> bool:
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def only_child() -> int:
    assert until(lambda: len(children()) == 1), 'the program did not start'
    return children()[0]


def descriptors() -> dict[str, str]:
    found = {}
    for fd in os.listdir('/proc/self/fd'):
        try:
            found[fd] = os.readlink(f'/proc/self/fd/{fd}')
        except OSError:
            pass
    return found


def staged(path: str) -> list[str]:
    return sorted(n for n in os.listdir(path) if n.startswith(('.qel-operation-', '.qel-delivery-')))


def probe_options(*steps: str, **changes: Any) -> q.Options:
    """The stand-in in both programs' place, doing `steps`."""
    script = ''.join(step + '\x1f' for step in steps)
    return replace(programs, foldergate=probe_path, savegate=probe_path, env={'QEL_PROBE': script},
                   **changes)


_baseline: dict[str, str] | None = None


@pytest.fixture(autouse=True)
def no_leaks() -> Iterator[None]:
    """No child and no pipe or file of the tests' own is left after a test."""
    global _baseline
    if _baseline is None:
        # The library's loop thread and its own descriptors come first.
        d = tempfile.mkdtemp(prefix='qel-py-')
        fg.check(fg.Gate(q.grant_folder(d), options=programs))
        os.rmdir(d)
        _baseline = descriptors()
    yield
    assert until(lambda: not children()), f'children left: {children()}'
    baseline = _baseline

    def ours(target: str) -> bool:
        return target.startswith('pipe:') or 'qel-py-' in target or target.startswith('anon_inode:[pidfd]')

    def left() -> list[str]:
        return [f'{fd} -> {t}' for fd, t in descriptors().items() if ours(t) and baseline.get(fd) != t]
    assert until(lambda: not left(), 2), f'descriptors left: {left()}'


@pytest.fixture
def scratch() -> Iterator[Scratch]:
    path = tempfile.mkdtemp(prefix='qel-py-')
    folder = q.grant_folder(path)
    yield Scratch(path, folder, fg.Gate(folder, options=programs), sg.Gate(folder, options=programs))
    shutil.rmtree(path, ignore_errors=True)


def raises(call: Callable[[], object], kind: str, token: str | None = None) -> q.QelError:
    try:
        call()
    except q.QelError as error:
        assert error.kind == kind, str(error)
        if token is not None:
            assert error.token == token, str(error)
        return error
    raise AssertionError(f'returned, expected {kind} {token or ""}')
