"""The asyncio face: every operation as a coroutine that never blocks the
event loop, built on asyncio's subprocess support."""

from . import foldergate, savegate

__all__ = ['foldergate', 'savegate']
