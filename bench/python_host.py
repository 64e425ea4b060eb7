"""The Python client from an asyncio host, for bench/run.

  python3 bench/python_host.py save CLIENT SAVEGATE FOLDER FILE DIGEST
      one save of FILE (its SHA-256 is DIGEST) through the client, from an
      asyncio loop: the memory row runs it with the delivery and with an
      empty file.
  python3 bench/python_host.py loop CLIENT SAVEGATE FOLDER FILE DIGEST RUNS
      the loop's longest stall while the client saves FILE, against the
      same loop copying FILE to a file of its own with plain writes (64 KiB
      at a time, the loop free between them) and an fsync in a thread, in
      interleaved runs; prints key=value fields: each side's median over
      runs of its longest stall, and their ratio.

CLIENT is the package's source directory (clients/python/src)."""

import asyncio
import os
import pathlib
import statistics
import sys
import time


async def watch(stalls: list) -> None:
    while True:
        before = time.monotonic()
        await asyncio.sleep(0.001)
        stalls.append(time.monotonic() - before - 0.001)


async def longest_stall(work, prepare) -> float:
    prepare()
    stalls: list = []
    watcher = asyncio.create_task(watch(stalls))
    await asyncio.sleep(0.01)
    stalls.clear()
    await work()
    watcher.cancel()
    return max(stalls) * 1000


def main() -> None:
    mode, client, savegate_path, folder_path, file, digest = sys.argv[1:7]
    sys.path.insert(0, client)
    import qel_client
    from qel_client.aio import savegate

    gate = savegate.Gate(qel_client.grant_folder(folder_path), qel_client.Options(savegate=savegate_path))
    saved = os.path.join(folder_path, 'python-bench.bin')
    copy = os.path.join(folder_path, 'python-bench-copy.bin')

    def unsaved() -> None:
        if os.path.exists(saved):
            os.unlink(saved)

    async def save() -> None:
        pending = await savegate.stage_write(gate, 'python-bench.bin', pathlib.Path(file), digest=digest)
        await pending.commit()

    async def plain() -> None:
        with open(file, 'rb') as source, open(copy, 'wb') as target:
            while chunk := source.read(65536):
                target.write(chunk)
                await asyncio.sleep(0)
            target.flush()
            await asyncio.to_thread(os.fsync, target.fileno())

    def uncopied() -> None:
        if os.path.exists(copy):
            os.unlink(copy)

    if mode == 'save':
        unsaved()
        asyncio.run(save())
        return
    runs = int(sys.argv[7])

    async def measure() -> None:
        a, b = [], []
        for _ in range(runs):
            a.append(await longest_stall(save, unsaved))
            b.append(await longest_stall(plain, uncopied))
        ma, mb = statistics.median(a), statistics.median(b)
        print(f'a_max_ms={ma:.2f} b_max_ms={mb:.2f} ratio={ma / mb:.4f} a_worst_ms={max(a):.2f} b_worst_ms={max(b):.2f}')

    asyncio.run(measure())
    unsaved()
    uncopied()


main()
