"""Every operation once, through both faces, against the real programs; the
argument checks; what the client maps (a revision conflict, a folder
swapped while the host decides, a changed source, names that are bytes)."""

from __future__ import annotations

import asyncio
import os
import pathlib
from typing import AsyncIterator

import pytest

import qel_client as q
from qel_client import foldergate as fg
from qel_client import savegate as sg
from qel_client.aio import foldergate as afg
from qel_client.aio import savegate as asg

from conftest import Scratch, children, programs, raises, staged


def test_blocking_face_does_every_operation(scratch: Scratch) -> None:
    fg.check(scratch.fg)
    sg.check(scratch.sg)
    os.mkdir(os.path.join(scratch.path, 'notes'))
    with fg.stage_create(scratch.fg, 'notes/a.txt', b'first') as pending:
        assert pending.sent == q.digest_of(b'first')
        pending.commit()
    file = fg.read(scratch.fg, 'notes/a.txt')
    assert file == fg.File(b'first', q.digest_of(b'first'))
    fg.stage_edit(scratch.fg, 'notes/a.txt', b'second', file.revision).commit()
    fg.stage_replace(scratch.fg, 'notes/a.txt', bytearray(b'third')).commit()
    page = fg.list(scratch.fg, '', 0, 10)
    assert [(e.type, e.name) for e in page.entries] == [('directory', b'notes')]
    assert (page.next, page.more) == (1, False)
    with open(os.path.join(scratch.path, 'copy'), 'wb') as sink:
        streamed = fg.read_to(scratch.fg, 'notes/a.txt', sink)
    assert streamed == fg.Streamed(5, q.digest_of(b'third'))
    assert pathlib.Path(scratch.path, 'copy').read_bytes() == b'third'
    os.unlink(os.path.join(scratch.path, 'copy'))
    assert fg.sweep(scratch.fg, 'notes') == q.Swept([], 0, 0)
    delivery = sg.stage_write(scratch.sg, 'report.txt', memoryview(b'quarterly'))
    assert delivery.staging.temporary.startswith('.qel-delivery-')
    assert delivery.receipt.digest == delivery.sent == q.digest_of(b'quarterly')
    delivery.commit()
    sg.verify(scratch.sg, delivery.receipt)
    sg.cleanup(scratch.sg, delivery.staging)
    assert sg.sweep(scratch.sg) == q.Swept([], 0, 0)
    left = fg.stage_create(scratch.fg, 'dropped', b'x')
    with left:
        pass
    assert not left.waiting and sorted(os.listdir(scratch.path)) == ['notes', 'report.txt']


def test_asyncio_face_does_every_operation(scratch: Scratch) -> None:
    gate = afg.Gate(scratch.folder, options=programs)
    sgate = asg.Gate(scratch.folder, options=programs)
    source = pathlib.Path(scratch.path + '.source')
    source.write_bytes(b'attachment' * 10000)

    async def chunks() -> AsyncIterator[bytes]:
        for _ in range(4):
            yield b'abcd'

    async def main() -> None:
        await afg.check(gate)
        await asg.check(sgate)
        async with await afg.stage_create(gate, 'a', q.Stream(chunks(), 16)) as pending:
            await pending.commit()
        file = await afg.read(gate, 'a')
        assert file.content == b'abcd' * 4
        await (await afg.stage_edit(gate, 'a', b'edited', file.revision)).commit()
        await (await afg.stage_replace(gate, 'a', b'replaced')).commit()
        assert [e.name for e in (await afg.list(gate, '', 0, 1)).entries] == [b'a']
        read_end, write_end = os.pipe()
        try:
            streamed = await afg.read_to(gate, 'a', write_end)
            assert os.read(read_end, 100) == b'replaced' and streamed.size == 8
        finally:
            os.close(read_end)
            os.close(write_end)
        async with await asg.stage_write(sgate, 'saved', source) as delivery:
            await delivery.commit()
        await asg.verify(sgate, delivery.receipt)
        await asg.cleanup(sgate, delivery.staging)
        assert await asg.sweep(sgate) == q.Swept([], 0, 0)
        assert await afg.sweep(gate, '') == q.Swept([], 0, 0)
        dropped = await afg.stage_create(gate, 'dropped', b'x')
        async with dropped:
            pass

    try:
        asyncio.run(main())
        assert pathlib.Path(scratch.path, 'saved').read_bytes() == source.read_bytes()
        assert sorted(os.listdir(scratch.path)) == ['a', 'saved']
    finally:
        source.unlink()


def test_a_revision_conflict_publishes_nothing(scratch: Scratch) -> None:
    fg.stage_create(scratch.fg, 'a', b'one').commit()
    revision = fg.read(scratch.fg, 'a').revision
    first = fg.stage_edit(scratch.fg, 'a', b'two', revision)
    second = fg.stage_edit(scratch.fg, 'a', b'three', revision)
    first.commit()
    error = raises(second.commit, 'token', 'revision_conflict')
    assert error.outcome == 'not_published' and error.sweep is None
    raises(lambda: fg.stage_edit(scratch.fg, 'a', b'four', revision), 'token', 'revision_conflict')
    assert fg.read(scratch.fg, 'a').content == b'two' and staged(scratch.path) == []


def test_a_folder_swapped_while_the_host_decides(scratch: Scratch) -> None:
    pending = fg.stage_create(scratch.fg, 'a', b'content')
    delivery = sg.stage_write(scratch.sg, 'b', b'content')
    os.rename(scratch.path, scratch.path + '.moved')
    try:
        os.mkdir(scratch.path, 0o700)
        assert raises(pending.commit, 'token', 'folder_changed').outcome == 'not_published'
        assert raises(delivery.commit, 'token', 'folder_changed').outcome == 'not_published'
        assert os.listdir(scratch.path) == [] and staged(scratch.path + '.moved') == []
    finally:
        os.rmdir(scratch.path)
        os.rename(scratch.path + '.moved', scratch.path)


def test_names_that_are_not_utf8_round_trip(scratch: Scratch) -> None:
    name = b'bad\xff\xfe name\n.txt'
    fg.stage_create(scratch.fg, name, b'one').commit()
    listed = fg.list(scratch.fg, b'', 0, 10).entries
    assert [e.name for e in listed] == [name] and listed[0].text is None
    file = fg.read(scratch.fg, listed[0].name)
    fg.stage_edit(scratch.fg, listed[0].name, b'two', file.revision).commit()
    # A str that os.listdir gave for those bytes names the same file.
    assert fg.read(scratch.fg, os.fsdecode(name)).content == b'two'
    delivery = sg.stage_write(scratch.sg, b'\xe9t\xe9 ' + b'x' * 200, b'saved')
    delivery.commit()
    assert isinstance(delivery.receipt.name, bytes)
    sg.verify(scratch.sg, delivery.receipt)
    assert sorted(os.listdir(os.fsencode(scratch.path))) == sorted([name, b'\xe9t\xe9 ' + b'x' * 200])


def test_a_source_changed_while_it_is_sent_publishes_nothing(scratch: Scratch) -> None:
    source = pathlib.Path(scratch.path + '.source')
    source.write_bytes(b'v' * 1_000_000)

    def change(sent: int, total: int) -> None:
        if sent == 65536:
            with open(source, 'r+b') as f:
                f.write(b'w' * 100)

    try:
        error = raises(lambda: fg.stage_create(scratch.fg, 'a', source, on_progress=change), 'source_changed')
        assert 'modification time' in error.detail and error.outcome == 'not_published'
        source.write_bytes(b'v' * 1_000_000)
        raises(lambda: sg.stage_write(scratch.sg, 'b', source, on_progress=change), 'source_changed')
        assert os.listdir(scratch.path) == []
    finally:
        source.unlink()


def test_a_descriptor_and_a_file_object_are_sent_from_their_offset(scratch: Scratch) -> None:
    source = pathlib.Path(scratch.path + '.source')
    source.write_bytes(b'0123456789')
    try:
        with open(source, 'rb') as f:
            f.seek(4)
            fg.stage_create(scratch.fg, 'a', f).commit()
            os.lseek(f.fileno(), 8, os.SEEK_SET)
            fg.stage_create(scratch.fg, 'b', f.fileno()).commit()
        read_end, write_end = os.pipe()
        os.write(write_end, b'piped')
        os.close(write_end)
        sg.stage_write(scratch.sg, 'c', q.Stream(read_end, 5), digest=q.digest_of(b'piped')).commit()
        os.close(read_end)
        assert [fg.read(scratch.fg, n).content for n in ('a', 'b', 'c')] == [b'456789', b'89', b'piped']
    finally:
        source.unlink()


@pytest.mark.parametrize('call, detail', [
    (lambda s: fg.stage_create(s.fg, 'a', 'text is no content'), 'str'),  # type: ignore[arg-type]
    (lambda s: fg.stage_create(s.fg, 'a\0b', b'x'), 'NUL'),
    (lambda s: fg.stage_edit(s.fg, 'a', b'x', 'A' * 64), 'revision'),
    (lambda s: fg.list(s.fg, '', -1, 10), 'offset'),
    (lambda s: fg.check(fg.Gate(s.folder, ['relative'], programs)), 'absolute'),
    (lambda s: fg.check(fg.Gate(s.folder, ['/a/../b'], programs)), '".."'),
    (lambda s: fg.check(s.fg_with(env={'LD_PRELOAD': '/x.so'})), 'dynamic loader'),
    (lambda s: sg.check(s.sg_with(env={'MALLOC_ARENA_MAX': '1'})), 'dynamic loader'),
    (lambda s: sg.check(s.sg_with(env={'GCONV_PATH': '/x'})), 'dynamic loader'),
    (lambda s: fg.check(s.fg_with(timeout=-1)), 'seconds'),
    (lambda s: fg.check(s.fg_with(foldergate='relative/foldergate')), 'absolute'),
    (lambda s: sg.stage_write(s.sg, 'a', b'x', digest='0' * 63), 'digest'),
    (lambda s: q.grant_folder('relative'), 'absolute'),
    (lambda s: q.grant_folder('/tmp/../tmp'), '".."'),
], ids=lambda value: value if isinstance(value, str) else '')
def test_bad_arguments_start_nothing(scratch: Scratch, call: object, detail: str) -> None:
    error = raises(lambda: call(scratch), 'invalid_argument')  # type: ignore[operator]
    assert detail in error.detail and not children()


def test_grant_folder_refuses_a_link_and_keeps_the_canonical_path(scratch: Scratch) -> None:
    os.mkdir(os.path.join(scratch.path, 'real'))
    os.symlink('real', os.path.join(scratch.path, 'link'))
    assert raises(lambda: q.grant_folder(scratch.path + '/link'), 'system').errno == 40  # ELOOP
    folder = q.grant_folder(scratch.path + '//real/')
    assert folder.path == scratch.path + '/real'
    assert (folder.device, folder.inode) == (os.lstat(folder.path).st_dev, os.lstat(folder.path).st_ino)
    assert q.resolve_protected_path(scratch.path + '/link/later') == scratch.path + '/real/later'
    raises(lambda: fg.read(fg.Gate(folder, [scratch.path + '/link'], programs), 'x'), 'token', 'invalid_request')
