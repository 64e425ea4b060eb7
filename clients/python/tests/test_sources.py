"""What a host's sources and sinks do to a run: a Stream of the wrong
length, a progress callback that raises, a sink that stops taking the
content, and a publication dropped undecided."""

from __future__ import annotations

import gc
import os
import signal

import pytest

import qel_client as q
from qel_client import foldergate as fg
from qel_client import savegate as sg

from conftest import Scratch, children, raises, staged, until


@pytest.mark.parametrize('chunks, fg_token, sg_token, detail', [
    ([b'abc'], 'invalid_content', 'size_mismatch', 'ended after 3 of 6 bytes'),
    ([b'abcdef', b'g'], 'access_revoked', 'cancelled', 'more than its size of 6 bytes'),
    ([b'abcdefg'], 'access_revoked', 'cancelled', 'more than its size of 6 bytes'),
], ids=['short', 'one chunk more', 'a longer chunk'])
def test_a_stream_of_the_wrong_length_publishes_nothing(scratch: Scratch, chunks: list[bytes], fg_token: str,
                                                       sg_token: str, detail: str) -> None:
    error = raises(lambda: fg.stage_create(scratch.fg, 'a', q.Stream(iter(chunks), 6)), 'token', fg_token)
    assert detail in error.detail
    error = raises(lambda: sg.stage_write(scratch.sg, 'b', q.Stream(iter(chunks), 6), digest=q.digest_of(b'abcdef')),
                   'token', sg_token)
    assert detail in error.detail and os.listdir(scratch.path) == []
    # Without a digest a wrong length never gets one: savegate finds its
    # input ending where the digest should be.
    error = raises(lambda: sg.stage_write(scratch.sg, 'c', q.Stream(iter(chunks), 6)), 'token', 'size_mismatch')
    assert detail in error.detail and os.listdir(scratch.path) == []


def test_a_progress_callback_that_raises_stops_the_publication(scratch: Scratch) -> None:
    def fail(sent: int, total: int) -> None:
        raise RuntimeError('the window closed')

    error = raises(lambda: fg.stage_create(scratch.fg, 'a', b'x' * 200000, on_progress=fail), 'system')
    assert 'the window closed' in error.detail and os.listdir(scratch.path) == []


def test_a_sink_that_stops_taking_the_content_ends_the_call(scratch: Scratch) -> None:
    fg.stage_create(scratch.fg, 'big', b'z' * 1_000_000).commit()
    read_end, write_end = os.pipe()
    try:
        error = raises(lambda: fg.read_to(scratch.fg_with(timeout=0.5, grace=0.5), 'big', write_end), 'timed_out')
        assert error.signal == signal.SIGTERM, str(error)
        assert not children()
    finally:
        # The write left waiting in its thread meets EPIPE and lets go of
        # its duplicate.
        os.close(read_end)
        os.close(write_end)


def test_a_publication_dropped_undecided_is_abandoned(scratch: Scratch) -> None:
    pending = fg.stage_create(scratch.fg, 'a', b'never decided')
    delivery = sg.stage_write(scratch.sg, 'b', b'never decided')
    assert len(staged(scratch.path)) == 2
    del pending, delivery
    gc.collect()
    assert until(lambda: not children() and os.listdir(scratch.path) == [])
