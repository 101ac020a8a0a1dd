#!/usr/bin/python3
"""Streaming through the Python package against the same loop in C.

Both read the free-running simulated card in the same process and the same
run: the C loop (bench/c_stream_loop.c, built as kvqusb_c_stream_loop) calls
KVQUSB_GetBuf into one buffer; the Python side iterates `card.acquire()`.
Each repetition measures both, in random order, and the table gives the
medians and their ratio (Python's speed as a fraction of C's).

    bench/python_stream.py BUILD_DIR [--repetitions 7] [--seconds 0.2]
"""

import argparse
import ctypes
import itertools
import os
import random
import statistics
import sys
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the build directory (build/default)")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.2,
                        help="time of each measurement (default 0.2 s)")
    parser.add_argument("--buffers", type=int, nargs="+", default=[16384, 131072, 1048576],
                        help="buffer lengths in samples")
    parser.add_argument("--ring", type=int, default=None,
                        help="blocks in the Python ring (default: the package's)")
    args = parser.parse_args()

    library = os.path.join(args.build, "src", "libkvqusb.so.1")
    loop_library = os.path.join(args.build, "bench", "libkvqusb_c_stream_loop.so")
    os.environ.setdefault("KVQUSB_LIBRARY", library)
    os.environ["KVQUSB_SIMULATE"] = "gen=2,pace=free"
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "bindings", "python"))
    import numpy as np  # pylint: disable=import-outside-toplevel
    import kvqusb  # pylint: disable=import-outside-toplevel

    # The C loop links the same libkvqusb.so.1, which is already loaded.
    kvqusb._library.library()  # pylint: disable=protected-access
    c_loop = ctypes.CDLL(loop_library).kvq_bench_stream
    c_loop.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    c_loop.restype = ctypes.c_int32

    print(f"Python {sys.version.split()[0]}, numpy {np.__version__}, "
          f"{os.cpu_count()} cores; median of {args.repetitions} repetitions")
    print()
    print("| BufferLength | C (KVQUSB_GetBuf loop) | Python (card.acquire()) | Python / C |")
    print("|---:|---:|---:|---:|")
    with kvqusb.open() as card:
        for length in args.buffers:
            card.configure(buffer=length)
            # Enough buffers for about --seconds of the C loop.
            buffer = np.empty(length, dtype=np.int16)
            with card.acquire() as run:
                start = time.perf_counter()
                c_loop(buffer.ctypes.data, 50)
                per_buffer = (time.perf_counter() - start) / 50
            count = max(50, int(args.seconds / per_buffer))

            def measure_c():
                with card.acquire():
                    start = time.perf_counter()
                    result = c_loop(buffer.ctypes.data, count)
                    elapsed = time.perf_counter() - start
                if result != 0:
                    raise kvqusb.Error(result, "the C loop")
                return elapsed / count

            def measure_python():
                ring = {} if args.ring is None else {"ring": args.ring}
                with card.acquire(**ring) as run:
                    start = time.perf_counter()
                    for _ in itertools.islice(run, count):
                        pass
                    elapsed = time.perf_counter() - start
                return elapsed / count

            times = {"c": [], "python": []}
            for _ in range(args.repetitions):
                order = [("c", measure_c), ("python", measure_python)]
                random.shuffle(order)
                for name, measure in order:
                    times[name].append(measure())
            c_time = statistics.median(times["c"])
            python_time = statistics.median(times["python"])
            print(f"| {length} | {format_time(c_time)} | {format_time(python_time)} | "
                  f"{c_time / python_time:.2f} |")


def format_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e3:.2f} ms"


if __name__ == "__main__":
    main()
