"""A host's two jobs from an asyncio loop: save an attachment (100 MiB,
arriving in chunks with no digest known beforehand: a spool file is read
once for the digest, once to send), edit a file, and sweep what a killed
run left. Prints the loop's longest stall and the peak resident size.

    python3 save_and_edit.py FOLDER

QEL_FOLDERGATE and QEL_SAVEGATE name the programs when they are not the
installed ones; QEL_EXAMPLE_SIZE the attachment's size in bytes."""

from __future__ import annotations

import asyncio
import os
import pathlib
import resource
import signal
import sys
import tempfile
import time

import qel_client
from qel_client.aio import foldergate, savegate


async def watch_loop(stalls: list[float]) -> None:
    """The longest time the loop went without running this task."""
    while True:
        before = time.monotonic()
        await asyncio.sleep(0.001)
        stalls.append(time.monotonic() - before - 0.001)


def kill_the_program() -> None:
    """Stands for a crash in which the program dies by SIGKILL."""
    me = str(os.getpid())
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                stat = pathlib.Path(f'/proc/{entry}/stat').read_bytes()
            except OSError:
                continue
            if stat[stat.rfind(b')') + 2:].split()[1].decode() == me:
                os.kill(int(entry), signal.SIGKILL)


async def main(path: str) -> None:
    options = qel_client.Options(foldergate=os.environ.get('QEL_FOLDERGATE'),
                                 savegate=os.environ.get('QEL_SAVEGATE'))
    folder = qel_client.grant_folder(path)  # once, when the user grants it
    save = savegate.Gate(folder, options)
    edit = foldergate.Gate(folder, [os.path.join(path, 'Private')], options)
    stalls: list[float] = []
    watcher = asyncio.create_task(watch_loop(stalls))

    # Saving an attachment: spooled, then sent from the file.
    size = int(os.environ.get('QEL_EXAMPLE_SIZE', 100 * 1024 * 1024))
    with tempfile.NamedTemporaryFile(prefix='attachment.') as spool:
        chunk = os.urandom(65536)
        for _ in range(size // len(chunk)):
            await asyncio.to_thread(spool.write, chunk)
        await asyncio.to_thread(spool.flush)
        started = time.monotonic()
        pending = await savegate.stage_write(save, 'attachment.bin', pathlib.Path(spool.name))
        # Keep pending.staging and pending.receipt now, before deciding.
        async with pending:
            await pending.commit()
        saved = time.monotonic() - started
    await savegate.verify(save, pending.receipt)

    # Editing a file.
    await (await foldergate.stage_create(edit, 'notes.txt', b'first line\n')).commit()
    file = await foldergate.read(edit, 'notes.txt')
    await (await foldergate.stage_edit(edit, 'notes.txt', file.content + b'second line\n', file.revision)).commit()

    # A run killed while it waited leaves its staging directory; a sweep
    # removes it once that run is gone.
    staged = await foldergate.stage_create(edit, 'draft.txt', b'unsaved')
    kill_the_program()
    try:
        await staged.commit()
    except qel_client.QelError as error:
        assert error.sweep is not None
        swept = await foldergate.sweep(edit, error.sweep.directory)
        print(f'swept {len(swept.removed)} staging directory, left {swept.left}')
    watcher.cancel()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f'saved {size} bytes in {saved:.2f} s; longest loop stall {max(stalls) * 1000:.1f} ms; '
          f'peak resident size {peak:.1f} MiB')


if __name__ == '__main__':
    asyncio.run(main(sys.argv[1]))
