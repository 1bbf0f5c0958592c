#!/usr/bin/env python3
"""Reading every sample of a point set into numpy, against the same read in C++.

Writes a file shaped like the W2 workload (one object, 1,000,000 points, 50 samples of float
positions; --smoke: 10,000 points, 5 samples), then times, with the same sample bound, a Python
loop of positions_at over every sample against bench/read_positions (built with
-DCAF_BUILD_BENCH=ON), which copies every sample's positions through the library's view
(positions_at itself copies only positions it cannot show from the file's mapping).

The zero-copy rows sum every value of every sample: once through positions_at (whose arrays
show the module's mapping of the file), once over the same bytes of the file mapped with mmap
and viewed with np.frombuffer at offsets found beforehand. Both sums must agree.
Prints the median of each and the ratios.

  python_read.py --reader BUILD/bench/read_positions [--smoke] [--repetitions N]

Run with /usr/bin/python3 and PYTHONPATH=BUILD/python (the module's build directory).
"""
import argparse
import json
import mmap
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import tolmcaf


def write_file(path, points, samples):
    rng = np.random.default_rng(7)
    base = rng.standard_normal((points, 3), dtype=np.float32)
    with tolmcaf.Recorder(path) as recorder:
        for s in range(samples):
            recorder.add_points("|w2|points", float(s + 1), base + np.float32(s))


def python_read(path, max_samples):
    start = time.perf_counter()
    with tolmcaf.open(path, max_samples=max_samples) as cache:
        obj = cache[0]
        arrays = [obj.positions_at(s) for s in range(len(cache.times))]
    took = time.perf_counter() - start
    assert all(a.shape[1] == 3 for a in arrays)
    return took


def python_sum(path, max_samples):
    start = time.perf_counter()
    with tolmcaf.open(path, max_samples=max_samples) as cache:
        obj = cache[0]
        total = sum(float(obj.positions_at(s).sum()) for s in range(len(cache.times)))
    return time.perf_counter() - start, total


# Where each sample's float32 positions lie in the file: (offset of the values, value count).
# Found outside the timed reads, standing for the offsets a reader takes from the file's tables.
POSITIONS_HEADER = b"POSI\x04\x01\x03"  # id, float, point, 3 values per point


def position_blocks(path):
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        blocks, at = [], mapped.find(POSITIONS_HEADER)
        while at >= 0:
            length = int.from_bytes(mapped[at + 8:at + 16], "little")
            blocks.append((at + 16, length // 4))
            at = mapped.find(POSITIONS_HEADER, at + 16 + length)
    return blocks


def mapped_sum(path, blocks):
    start = time.perf_counter()
    with open(path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        total = sum(float(np.frombuffer(mapped, np.float32, count, offset).sum())
                    for offset, count in blocks)
        mapped.close()
    return time.perf_counter() - start, total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reader", required=True, help="path of the read_positions program")
    parser.add_argument("--smoke", action="store_true", help="tiny file, one repetition")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--max-samples", type=int, default=4, help="sample bound of both reads")
    parser.add_argument("--json", help="also write the medians (seconds) to this file")
    args = parser.parse_args()
    points, samples = (10_000, 5) if args.smoke else (1_000_000, 50)
    repetitions = 1 if args.smoke else args.repetitions

    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "w2.caf")
        write_file(path, points, samples)
        blocks = position_blocks(path)
        assert len(blocks) == samples and all(count == 3 * points for _, count in blocks)
        python_times, cpp_times, sum_times, mapped_times = [], [], [], []
        # Interleaved, so that a change in the machine's load falls on both sides alike.
        for _ in range(repetitions):
            python_times.append(python_read(path, args.max_samples))
            out = subprocess.run([args.reader, path, "0", str(args.max_samples), "1"],
                                 check=True, capture_output=True, text=True).stdout
            cpp_times.append(float(out.split()[0]))
            took, through_module = python_sum(path, args.max_samples)
            sum_times.append(took)
            took, through_mmap = mapped_sum(path, blocks)
            mapped_times.append(took)
            if through_module != through_mmap:
                sys.exit(f"sums differ: positions_at {through_module}, mmap {through_mmap}")
    py, cpp = statistics.median(python_times), statistics.median(cpp_times)
    zero_copy, raw = statistics.median(sum_times), statistics.median(mapped_times)
    print(f"{points} points x {samples} samples, bound {args.max_samples}, "
          f"{repetitions} repetitions")
    print(f"python positions_at, every sample: {py * 1e3:9.2f} ms")
    print(f"C++ getPosition, every sample:     {cpp * 1e3:9.2f} ms")
    print(f"ratio: {py / cpp:.3f}")
    print(f"python positions_at, sum of every value: {zero_copy * 1e3:9.2f} ms")
    print(f"mmap + np.frombuffer, same sum:          {raw * 1e3:9.2f} ms")
    print(f"zero-copy ratio: {zero_copy / raw:.3f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"points": points, "samples": samples, "repetitions": repetitions,
                       "python_read": py, "cpp_read": cpp, "python_sum": zero_copy,
                       "mmap_sum": raw}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
