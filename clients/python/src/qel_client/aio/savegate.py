"""savegate's protocol as asyncio coroutines: its argument vectors (the mode
is chosen by their length), the STAGING and READY lines of a write, and
"SAVED". Every coroutine raises QelError; none blocks the event loop."""

from __future__ import annotations

import asyncio
import hashlib
import re
import secrets
from dataclasses import dataclass
from typing import Callable, Final, Optional, Union

from ..errors import Staging, SweepHint, invalid_argument
from ..folder import Folder, Name, as_given, bytes_of, check_folder, check_number, is_digest
from ..publish import Decision, Staged, stage
from ..run import Options, Plan, Run, expect, resolve_options, settle, start_run
from ..source import Prepared, Progress, Put, SendEnd, Source, prepare
from ..sweep import Swept, swept, sweep_output_limit

#: 100 MiB, inclusive: the largest delivery savegate takes.
size_limit: Final = 104857600


@dataclass(frozen=True)
class Gate:
    """savegate walks only folders whose every directory belongs to root or
    to the user and that no other user can write (see savegate(1))."""

    folder: Folder
    options: Optional[Options] = None


@dataclass(frozen=True)
class Receipt:
    """What proves later that a saved file is still the very file delivered:
    keep it with the delivery."""

    #: The file's name in the folder, in the form stage_write was given it.
    name: Union[str, bytes]
    #: From the READY line.
    device: int
    inode: int
    digest: str
    size: int


_saved = b'SAVED\n'
_temporary_prefix = '.qel-delivery-'
# Two lines with two numbers each, then "SAVED".
_write_output_limit = 128


def _plan(gate: Gate, word: str, rest: list[bytes], output_limit: int, sweep: bool = False) -> Plan:
    if not isinstance(gate, Gate):
        raise invalid_argument('no savegate Gate')
    folder_path = check_folder(gate.folder)
    args = [word.encode(), folder_path, str(gate.folder.device).encode(), str(gate.folder.inode).encode(), *rest]
    hint = SweepHint('savegate', '') if sweep else None
    return Plan('savegate', args, resolve_options(gate.options), output_limit, hint)


async def _finished(run: Run) -> Run:
    try:
        await run.ended_wait()
    except asyncio.CancelledError:
        run.stop(True)
        await settle(run)
        raise
    return run


async def _mode(gate: Gate, word: str, rest: list[bytes]) -> None:
    run = await _finished(await start_run(_plan(gate, word, rest, len(_saved))))
    await expect(run, _saved)


async def check(gate: Gate) -> None:
    """The folder is still the granted one and savegate trusts it."""
    await _mode(gate, 'check', [])


async def verify(gate: Gate, receipt: Receipt) -> None:
    """The file saved under receipt.name is still that file with that content."""
    if not isinstance(receipt, Receipt):
        raise invalid_argument('no Receipt')
    name = bytes_of(receipt.name, "the receipt's name")
    if not is_digest(receipt.digest):
        raise invalid_argument("the receipt's digest is not 64 lowercase hexadecimal digits")
    check_number(receipt.size, "the receipt's size")
    await _mode(gate, 'verify', [
        name,
        str(check_number(receipt.device, "the receipt's device")).encode(),
        str(check_number(receipt.inode, "the receipt's inode")).encode(),
        receipt.digest.encode(),
        str(receipt.size).encode(),
    ])


async def cleanup(gate: Gate, staging: Staging) -> None:
    """Removes a staging directory left behind (a killed write), only if it
    is still the one its STAGING line named; success also when it is gone."""
    if not isinstance(staging, Staging):
        raise invalid_argument('no Staging record')
    await _mode(gate, 'cleanup', [
        bytes_of(staging.temporary, 'the staging name'),
        str(check_number(staging.device, "the staging directory's device")).encode(),
        str(check_number(staging.inode, "the staging directory's inode")).encode(),
    ])


def _temporary_name() -> str:
    """16 random bytes in hexadecimal after the prefix: within the name
    rule, and never the name of another write's directory."""
    return _temporary_prefix + secrets.token_hex(16)


def _numbers(line: bytes, keyword: bytes) -> Optional[tuple[int, int]]:
    match = re.fullmatch(keyword + rb' ([0-9]+) ([0-9]+)', line)
    if not match:
        return None
    device, inode = int(match.group(1)), int(match.group(2))
    if device >= 1 << 64 or inode >= 1 << 64:
        return None
    return device, inode


class Pending(Staged):
    """A delivery staged, read back, digest-checked, sealed and announced,
    waiting for the host's decision. Store `staging` and `receipt` before
    deciding: should the host die now, the one removes the directory later
    and the other tells whether it was published. `async with pending:`
    abandons it when the block is left undecided. commit() publishes under
    the name with an exclusive rename (an existing file is never replaced);
    on a QelError, `outcome` says what happened: sync_failed is
    "published" (the folder's flush failed)."""

    def __init__(self, run: Run, staging: Staging, receipt: Receipt) -> None:
        self.staging = staging
        self.receipt = receipt
        #: The SHA-256 of the bytes the client sent: receipt.digest, since
        #: savegate compared the two before READY.
        self.sent = receipt.digest
        expected = (f'STAGING {staging.device} {staging.inode}\n'
                    f'READY {receipt.device} {receipt.inode}\n').encode() + _saved
        self._decision = Decision(run, expected, 'cancelled')


async def _digest_for(content: Prepared, given: Optional[str]) -> Optional[str]:
    """The digest savegate's argument carries, or None when it is to follow
    the content."""
    if given is None:
        return await content.digest()
    if not is_digest(given):
        raise invalid_argument('the digest is not 64 lowercase hexadecimal digits')
    return given


class _Trailed(Prepared):
    """The content hashed as it goes, then its digest and a newline: sent
    only after the last byte and only when the source ended as it should (a
    file still as it was opened), so that a torn source never gets a
    matching digest."""

    def __init__(self, content: Prepared) -> None:
        self.content = content
        self.size = content.size
        self.hash = hashlib.sha256()
        self.digest_sent: Optional[str] = None

    async def send(self, put: Put, progress: Callable[[int], None]) -> SendEnd:
        async def hashed(piece: memoryview) -> bool:
            self.hash.update(piece)
            return await put(piece)

        end = await self.content.send(hashed, progress)
        if end.kind != 'sent':
            return end
        self.digest_sent = self.hash.hexdigest()
        if not await put(memoryview(f'{self.digest_sent}\n'.encode())):
            return SendEnd('closed')
        return end

    def close(self) -> None:
        self.content.close()


async def stage_write(gate: Gate, name: Name, source: Source, *, digest: Optional[str] = None,
                      on_progress: Optional[Progress] = None) -> Pending:
    """First step of a delivery under the new `name`: the library makes a
    fresh random staging name. `digest` is the sender's SHA-256 of the
    content, when the message carries one; without it the library hashes
    bytes in memory first, and a file or a Stream as it sends it, one read,
    the digest going after the content (savegate's "trailing" form) once the
    last byte has gone and a file has been found unchanged. On an error,
    `staging` is set when savegate got as far as making its staging
    directory."""
    name_bytes = bytes_of(name, 'the file name')
    content = prepare(source)
    try:
        sum_ = await _digest_for(content, digest)
        staging = Staging(_temporary_name(), 0, 0)
        given = sum_.encode() if sum_ is not None else b'trailing'
        plan = _plan(gate, 'write', [name_bytes, staging.temporary.encode(), given,
                                     str(content.size).encode()], _write_output_limit, True)
        run = await start_run(plan)
    except BaseException:
        content.close()
        raise
    numbers: dict[str, tuple[int, int]] = {}

    # STAGING comes before savegate reads any content, READY after it has
    # read all of it.
    async def announce() -> bool:
        first = await run.next_line()
        if first is None:
            return False
        staged = _numbers(first, b'STAGING')
        if staged is None:
            run.refuse('the first line is not STAGING with two numbers')
            return False
        run.staging = Staging(staging.temporary, *staged)
        second = await run.next_line()
        if second is None:
            return False
        ready = _numbers(second, b'READY')
        if ready is None:
            run.refuse('the second line is not READY with two numbers')
            return False
        numbers['ready'] = ready
        return True

    sent = content if sum_ is not None else _Trailed(content)
    await stage(run, sent, on_progress, announce)
    assert run.staging is not None
    device, inode = numbers['ready']
    if isinstance(sent, _Trailed):
        assert sent.digest_sent is not None
        sum_ = sent.digest_sent
    assert sum_ is not None
    return Pending(run, run.staging, Receipt(as_given(name, name_bytes), device, inode, sum_, content.size))


async def sweep(gate: Gate) -> Swept:
    """Removes from the folder the staging directories that writes killed by
    SIGKILL left behind, without their numbers: for a host that lost the
    staging record (it crashed with its child). A live write holds a lock on
    its payload, so its directory is left alone; so is everything that is
    not exactly what a killed write leaves."""
    # One argument more than check, reserved and empty.
    run = await _finished(await start_run(_plan(gate, 'sweep', [b''], sweep_output_limit)))
    return await swept(run, b'SAVED')
