"""The table of program endings every client classifies alike (from
protocol/endings.toml), run with the stand-in in the program's place."""

from __future__ import annotations

import signal
from typing import Any

import pytest

import qel_client as q
from qel_client import foldergate as fg
from qel_client import savegate as sg

from conftest import Scratch, probe_options
from endings import endings


def _call(scratch: Scratch, row: dict[str, Any]) -> object:
    options = probe_options(*row['steps'])
    fgate = fg.Gate(scratch.folder, options=options)
    sgate = sg.Gate(scratch.folder, options=options)
    call = row['call']
    if call == 'fg_check':
        fg.check(fgate)
        return None
    if call == 'sg_check':
        sg.check(sgate)
        return None
    if call == 'fg_list':
        return fg.list(fgate, '', 0, 2)
    if call == 'fg_read':
        return fg.read(fgate, 'f')
    if call == 'sg_write':
        return sg.stage_write(sgate, 'n', b'a' * row['content'] if 'content' in row else b'abc')
    if call == 'fg_sweep':
        return fg.sweep(fgate, '')
    if call == 'sg_sweep':
        return sg.sweep(sgate)
    if call == 'fg_commit':
        fg.stage_create(fgate, 'n', b'abc').commit()
        return None
    if call == 'sg_commit':
        sg.stage_write(sgate, 'n', b'abc').commit()
        return None
    raise AssertionError(f'no call {call}')


def _name(row: dict[str, Any]) -> str:
    return str(row['call']) + ':' + '|'.join(str(step)[:40] for step in row['steps'])


@pytest.mark.parametrize('row', endings, ids=[_name(row) for row in endings])
def test_ending(scratch: Scratch, row: dict[str, Any]) -> None:
    try:
        result = _call(scratch, row)
    except q.QelError as error:
        assert row['kind'] != 'ok', str(error)
        assert error.kind == row['kind'], str(error)
        assert error.token == row.get('token'), str(error)
        if 'signal' in row:
            assert error.signal == signal.Signals[row['signal']], str(error)
        if row['call'].endswith('_commit'):
            assert error.outcome == row['outcome'], str(error)
        else:
            assert error.outcome == 'not_published', str(error)
        if 'staging' in row:
            assert error.staging is not None
            assert (error.staging.device, error.staging.inode) == tuple(row['staging'])
        return
    assert row['kind'] == 'ok', f'succeeded, expected {row["kind"]}'
    if 'entries' in row:
        assert isinstance(result, fg.Page)
        assert [f"{e.type[0]} {e.size} {e.name.hex()}" for e in result.entries] == row['entries']
        assert (result.next, result.more) == (row['next'], row['more'])
    if 'size' in row:
        assert isinstance(result, fg.File)
        assert len(result.content) == row['size']
    if 'removed' in row:
        assert isinstance(result, q.Swept)
        assert result.removed == [name.encode() for name in row['removed']]
        assert (result.failed, result.left) == (row['failed'], row['left'])
