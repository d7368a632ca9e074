"""Decodes every file of a directory of ISO-2022-KR mail into UCS-2LE on a
Dask cluster, one task per file, with the iso2022_kr_icv codec on the
workers.

Usage: python3 decode_archive.py SOURCE_DIR TARGET_DIR [SCHEDULER_ADDRESS]

Without a scheduler address, a LocalCluster of two worker processes on the
loopback address does the work. SOURCE_DIR and TARGET_DIR must be the same
paths on every worker (shared storage). Prints one line per file: its name,
the worker's process id and the bytes written.
"""
import os
import pathlib
import sys

from dask.distributed import Client, LocalCluster, wait

TIMEOUT = 60  # seconds for the whole run


def decode_file(source, target):
    import icv  # noqa: F401  on the worker: registers iso2022_kr_icv

    text = pathlib.Path(source).read_bytes().decode("iso2022_kr_icv")
    data = text.encode("utf-16-le")
    pathlib.Path(target).write_bytes(data)
    return os.getpid(), len(data)


def run(client, source_dir, target_dir):
    names = sorted(p.name for p in source_dir.iterdir() if p.is_file())
    futures = [client.submit(decode_file, str(source_dir / n), str(target_dir / n), key="decode-" + n)
               for n in names]
    done, not_done = wait(futures, timeout=TIMEOUT)
    if not_done:
        raise TimeoutError("%d files not decoded in %d s" % (len(not_done), TIMEOUT))
    for name, (pid, size) in zip(names, client.gather(futures)):
        print(name, pid, size)


def main(argv):
    source_dir, target_dir = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    target_dir.mkdir(parents=True, exist_ok=True)
    if len(argv) > 3:
        with Client(argv[3], timeout=TIMEOUT) as client:
            run(client, source_dir, target_dir)
        return
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, worker_dashboard_address=None, timeout=TIMEOUT) as cluster, \
            Client(cluster, timeout=TIMEOUT) as client:
        run(client, source_dir, target_dir)


if __name__ == "__main__":
    main(sys.argv)
