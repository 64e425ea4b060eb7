"""A whole directory through list_all, both faces: every entry of a large
directory with ineligible entries mixed in, as the pages give them; a loop
left early leaves no child; a slow loop is never timed out, a silent
program is; and saves without a digest, read once, from a file, a pipe and
a stream."""

from __future__ import annotations

import asyncio
import contextlib
import os
import pathlib
import threading
import time

import pytest

import qel_client as q
from qel_client import foldergate as fg
from qel_client import savegate as sg
from qel_client.aio import foldergate as afg

from conftest import Scratch, children, probe_options, raises, staged


def same(a: fg.Entry, b: fg.Entry) -> bool:
    return (a.type, a.size, a.name) == (b.type, b.size, b.name)


def test_a_whole_directory_is_what_the_pages_give(scratch: Scratch) -> None:
    big = os.path.join(scratch.path, 'big')
    os.mkdir(big)
    files = 100000
    for i in range(files):
        fd = os.open(os.path.join(big, f'f{i:06d}'), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        if i % 1000 == 0:
            os.write(fd, b'x' * 7)
        os.close(fd)
    for name in ('dir-a', '.qel-delivery-0123'):
        os.mkdir(os.path.join(big, name))
    os.mkdir(os.path.join(big, '.qel-operation-' + '0' * 32), 0o700)
    os.symlink('f000001', os.path.join(big, 'link'))
    os.mkfifo(os.path.join(big, 'fifo'))
    os.link(os.path.join(big, 'f000002'), os.path.join(big, 'second name'))
    eligible = files - 1 + 2

    whole = list(fg.list_all(scratch.fg, 'big'))
    assert len(whole) == eligible
    names = {entry.name for entry in whole}
    assert len(names) == eligible, 'an entry was given twice'
    assert not names & {b'link', b'fifo', b'second name', b'f000002', b'.qel-operation-' + b'0' * 32}
    assert {b'dir-a', b'.qel-delivery-0123'} <= names
    for offset in (0, 50000, eligible - 150):
        page = fg.list(scratch.fg, 'big', offset, 200)
        assert all(same(entry, whole[offset + i]) for i, entry in enumerate(page.entries)), offset

    async def rest() -> list[fg.Entry]:
        return [entry async for entry in afg.list_all(scratch.fg, 'big', eligible - 3000)]
    tail = asyncio.run(rest())
    assert len(tail) == 3000 and all(same(e, whole[eligible - 3000 + i]) for i, e in enumerate(tail))

    # Left early: the run has ended once the iterator is closed.
    for taken, entry in enumerate(fg.list_all(scratch.fg, 'big')):
        if taken == 10:
            break
    assert not children(), 'a child was left by the blocking face'

    async def early() -> None:
        async with contextlib.aclosing(afg.list_all(scratch.fg, 'big')) as entries:
            async for entry in entries:
                assert entry.name
                break
        assert not children(), 'a child was left by the asyncio face'
    asyncio.run(early())


def test_only_the_programs_silence_is_bounded(scratch: Scratch) -> None:
    slow = os.path.join(scratch.path, 'slow')
    os.mkdir(slow)
    # Long names: many times what the pipe holds, so the program still runs
    # while the loop takes its time.
    for i in range(3000):
        open(os.path.join(slow, f'n{i}' + 'x' * 200), 'wb').close()
    started = time.monotonic()
    count = 0
    for entry in fg.list_all(scratch.fg_with(timeout=0.3), 'slow'):
        assert entry.name.startswith(b'n')
        count += 1
        if count % 4 == 0:
            time.sleep(0.001)
    assert count == 3000 and time.monotonic() - started > 0.3

    seen: list[fg.Entry] = []
    silent = fg.Gate(scratch.folder, options=probe_options('oENTRY f 1 61\n', 'h', 'p', timeout=0.3))
    raises(lambda: seen.extend(fg.list_all(silent, '')), 'timed_out')
    assert len(seen) == 1

    for script, detail in [
        ('oENTRY f 1 61\nPAGE 2 0\n', 'a PAGE line that does not fit its entries'),
        ('oPAGE 0 0\nENTRY f 1 61\n', 'a line after the PAGE line'),
        ('oENTRY x 1 61\n', 'a listing line that is not an entry'),
        ('oENTRY f 1 61\n', 'the listing does not end with a PAGE line'),
    ]:
        broken = fg.Gate(scratch.folder, options=probe_options(script))
        assert raises(lambda: list(fg.list_all(broken, '')), 'protocol').detail == detail


def test_list_all_refuses_as_list_does(scratch: Scratch) -> None:
    os.mkdir(os.path.join(scratch.path, 'secret'))
    guarded = fg.Gate(scratch.folder, [os.path.join(scratch.path, 'secret')], scratch.fg.options)
    raises(lambda: list(fg.list_all(guarded, 'secret')), 'token', 'protected_path')
    raises(lambda: list(fg.list_all(scratch.fg, 'missing')), 'token', 'folder_unavailable')
    raises(lambda: list(fg.list_all(scratch.fg, '', -1)), 'invalid_argument')


@pytest.mark.parametrize('kind', ['file', 'pipe', 'stream'])
def test_a_save_without_a_digest_reads_its_source_once(scratch: Scratch, kind: str) -> None:
    content = bytes(range(256)) * 4096 + b'tail'
    source = pathlib.Path(scratch.path + '.source')
    source.write_bytes(content)
    read_end, write_end = os.pipe()
    try:
        if kind == 'file':
            given: q.Source = source
        elif kind == 'pipe':
            given = q.Stream(read_end, len(content))
        else:
            given = q.Stream(iter([content[:5000], content[5000:]]), len(content))
        def feed() -> None:
            with os.fdopen(write_end, 'wb') as pipe:
                pipe.write(content)
        writer = threading.Thread(target=feed)
        if kind == 'pipe':
            writer.start()
        pending = sg.stage_write(scratch.sg, 'saved', given)
        assert pending.receipt.digest == pending.sent == q.digest_of(content)
        pending.commit()
        sg.verify(scratch.sg, pending.receipt)
        assert pathlib.Path(scratch.path, 'saved').read_bytes() == content
    finally:
        if kind == 'pipe':
            writer.join()
        else:
            os.close(write_end)
        source.unlink()
        os.close(read_end)
    assert staged(scratch.path) == []
