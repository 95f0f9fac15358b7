#!/usr/bin/env python3
"""Write-back benchmark (a developer tool, not a test). Writes a file in 64 KiB calls at the pace
of a download, hands it to the disk the way the launcher's download does or does not, and prints
how long the writes took and how long the final flush then waited:

    scripts/bench_write_back.py [--size MIB] [--rate MB/S] [--folder DIR]

Three ways, one after the other:
  final flush only     nothing during the writes
  started write-back   sync_file_range(WRITE) every 8 MiB, on a thread of its own
  and a flush / 64 MiB the same, and fdatasync whenever the written end crosses 64 MiB (what
                       os::start_write_back does)
Linux only. The file is removed afterwards.
"""
import argparse
import ctypes
import os
import threading
import time

MIB = 1024 * 1024
CALL = 64 * 1024
STEP = 8 * MIB
FLUSH_STEP = 64 * MIB
SYNC_FILE_RANGE_WRITE = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]


def run(path, size, rate, started, flushing):
    fd = os.open(path, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o600)
    block = os.urandom(CALL)
    written = 0
    changed = threading.Condition()
    done = False

    def write_back():
        begun = 0
        while True:
            with changed:
                changed.wait_for(lambda: done or written - begun >= STEP)
                if done:
                    return
                end = written
            libc.sync_file_range(fd, begun, end - begun, SYNC_FILE_RANGE_WRITE)
            if flushing and begun // FLUSH_STEP != end // FLUSH_STEP:
                os.fdatasync(fd)
            begun = end

    helper = threading.Thread(target=write_back) if started else None
    if helper:
        helper.start()
    start = time.monotonic()
    while written < size:
        # The pace of a download: never ahead of `rate`.
        ahead = start + written / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        os.write(fd, block)
        with changed:
            written += CALL
            changed.notify()
    wrote = time.monotonic()
    with changed:
        done = True
        changed.notify()
    if helper:
        helper.join()
    os.fsync(fd)
    flushed = time.monotonic()
    os.close(fd)
    os.unlink(path)
    return wrote - start, flushed - wrote


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=512, help="MiB to write (default 512)")
    parser.add_argument("--rate", type=float, default=690, help="MB/s to write at (default 690)")
    parser.add_argument("--folder", default=os.environ.get("TMPDIR", "/tmp"))
    args = parser.parse_args()
    path = os.path.join(args.folder, f"halvoren-write-back-{os.getpid()}.bin")
    for name, started, flushing in [("final flush only", False, False),
                                    ("started write-back", True, False),
                                    ("and a flush / 64 MiB", True, True)]:
        writes, flush = run(path, args.size * MIB, args.rate * 1e6, started, flushing)
        print(f"{name:22} writes {writes:.2f} s, final flush {flush:.2f} s, "
              f"total {writes + flush:.2f} s")


if __name__ == "__main__":
    main()
