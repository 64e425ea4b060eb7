"""savegate's modes as blocking calls: the coroutines of
qel_client.aio.savegate, run on the library's own loop thread. Each call
waits for its run and raises QelError; `cancel`, a threading.Event, stops
a write before READY (savegate removes what it staged)."""

from __future__ import annotations

import threading
from typing import Optional

from . import _loop
from .aio import savegate as _aio
from .aio.savegate import Gate, Receipt, size_limit
from .errors import Staging
from .folder import Name
from .source import Progress, Source
from .sweep import Swept

__all__ = ['Gate', 'Pending', 'Receipt', 'check', 'cleanup', 'size_limit', 'stage_write', 'sweep', 'verify']


def check(gate: Gate) -> None:
    """The folder is still the granted one and savegate trusts it."""
    _loop.call(_aio.check(gate))


def verify(gate: Gate, receipt: Receipt) -> None:
    """The file saved under receipt.name is still that file with that content."""
    _loop.call(_aio.verify(gate, receipt))


def cleanup(gate: Gate, staging: Staging) -> None:
    """Removes the staging directory a killed write left, by its STAGING record."""
    _loop.call(_aio.cleanup(gate, staging))


class Pending(_loop.Decided):
    """A delivery staged and waiting for the host's decision (see
    qel_client.aio.savegate.Pending). `with pending:` abandons it when the
    block is left undecided."""

    def __init__(self, staged: _aio.Pending) -> None:
        super().__init__(staged)
        self.staging = staged.staging
        self.receipt = staged.receipt
        self.sent = staged.sent


def stage_write(gate: Gate, name: Name, source: Source, *, digest: Optional[str] = None,
                on_progress: Optional[Progress] = None, cancel: Optional[threading.Event] = None) -> Pending:
    """First step of a delivery under the new `name` (see
    qel_client.aio.savegate.stage_write)."""
    return Pending(_loop.call(_aio.stage_write(gate, name, source, digest=digest, on_progress=on_progress),
                              cancel))


def sweep(gate: Gate) -> Swept:
    """Removes what writes killed by SIGKILL left in the folder."""
    return _loop.call(_aio.sweep(gate))
