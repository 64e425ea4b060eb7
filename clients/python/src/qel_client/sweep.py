"""What a sweep prints, either program: one REMOVED line per staging
directory it removed, the count a failed call stopped, the count it left,
then the program's success line."""

from __future__ import annotations

import re
from dataclasses import dataclass

from .run import Run

#: A REMOVED line per directory: names of up to 255 bytes, in hexadecimal.
sweep_output_limit = 32768 * 520


@dataclass(frozen=True)
class Swept:
    """What a sweep did: the names of the staging directories it removed,
    how many it could not examine, lock or remove because a call failed (an
    I/O error: each is left as it was, or at worst emptied of its payload,
    for a later sweep), and how many it left because they are not a dead
    run's own or a live run holds them. Neither is an error of the run."""

    removed: list[bytes]
    failed: int
    left: int


_hex = re.compile(rb'(?:[0-9a-f]{2})+')


def decode_name(hex_text: bytes) -> bytes | None:
    if not _hex.fullmatch(hex_text):
        return None
    name = bytes.fromhex(hex_text.decode())
    if name in (b'.', b'..') or b'/' in name or b'\0' in name:
        return None
    return name


def _count(line: bytes, word: bytes) -> int | None:
    match = re.fullmatch(word + rb' ([0-9]+)', line)
    return int(match.group(1)) if match else None


async def swept(run: Run, success: bytes) -> Swept:
    await run.ended_wait()
    if not run.clean_success():
        raise run.failure(None)

    def refuse(why: str) -> Exception:
        run.violation = why
        return run.failure(None)

    lines = bytes(run.output).split(b'\n')
    if lines.pop() != b'' or not lines or lines.pop() != success:
        raise refuse('the sweep does not end with its success line')
    left = _count(lines.pop(), b'LEFT') if lines else None
    failed = _count(lines.pop(), b'FAILED') if lines else None
    if left is None or failed is None:
        raise refuse('the sweep does not end with its counts FAILED and LEFT')
    removed = []
    for line in lines:
        name = decode_name(line[8:]) if line.startswith(b'REMOVED ') else None
        if name is None:
            raise refuse('a sweep line that is neither REMOVED nor its counts')
        removed.append(name)
    return Swept(removed, failed, left)
