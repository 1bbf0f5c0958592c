#!/usr/bin/env python3
"""Profiles the benchmark rows that miss their goals, each next to its baseline, with `perf`
(sampling, self time per function), and writes bench/PROFILES.md: where each side spends its
time, so a row's gap can be traced to the functions that make it.

    scripts/bench_profile.py                    all rows, into bench/PROFILES.md
    scripts/bench_profile.py --rows seq/W2      only rows whose name contains one of the words
    scripts/bench_profile.py --out /tmp/p.md    write elsewhere

Needs `perf` (Debian package linux-perf) and perf_event_paranoid at most 2 (user and kernel
samples of one's own process). Run it on a quiet machine, like the benchmark itself.
"""
import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (library row, baseline row, repetitions). Repetitions are raised for short rows so that the
# timed work outweighs the set-up each benchmark does before its clock starts (a load, the
# views; for blends, loading every sample once per process).
ROWS = [
    ("write_stream/W1/lib", "write/W1/raw", 11),
    ("write_save/W1/lib", "write/W1/raw", 11),
    ("write_save/W2/lib", "write/W2/raw", 7),
    ("write_save/W3/lib", "write/W3/raw", 11),
    ("write_record/W1/lib", "write/W1/raw", 11),
    ("write_record/W2/lib", "write/W2/raw", 7),
    ("write_record/W3/lib", "write/W3/raw", 11),
    ("load/W1/lib", "load/W1/raw", 3000),
    ("load/W2/lib", "load/W2/raw", 3000),
    ("seq/W1/lib", "seq/W1/raw", 11),
    ("seq/W2/lib", "seq/W2/raw", 7),
    ("seq/W3/lib", "seq/W3/raw", 11),
    ("random_b0/W1/lib", "random/W1/raw", 11),
    ("random_b16/W1/lib", "random/W1/raw", 11),
    ("random_b0/W2/lib", "random/W2/raw", 7),
    ("random_b16/W2/lib", "random/W2/raw", 7),
    ("random_b0/W3/lib", "random/W3/raw", 200),
    ("random_b16/W3/lib", "random/W3/raw", 200),
    ("blend_linear/W1/lib", "blend_linear/W1/plain", 11),
    ("blend_linear/W2/lib", "blend_linear/W2/plain", 7),
    ("blend_linear/W3/lib", "blend_linear/W3/plain", 11),
    ("blend_cubic/W3/lib", "blend_cubic/W3/plain", 11),
    ("open/W3/lib", "load/W3/raw", 200),
    ("record_saving/W3/lib", "write_stream/W3/lib", 11),
    ("record_saving/W2/lib", "write/W2/raw", 7),
]

TOP = 8  # functions listed per side
LINE = re.compile(r"^\s*([0-9.]+)%\s+(\S+)\s+\[[.k]\]\s+(.*\S)\s*$")


def build():
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "deps.sh")], check=True)
    build_dir = os.path.join(ROOT, "build-bench")
    subprocess.run(["cmake", "--preset", "benchmarks", "-B", build_dir], check=True, cwd=ROOT,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j%d" % (os.cpu_count() or 1), "--target",
                    "caf_bench"], check=True, cwd=ROOT)
    return os.path.join(build_dir, "bench", "caf_bench")


def short(symbol):
    """A function name without its argument list and template arguments, for the table."""
    symbol = symbol.replace("(anonymous namespace)::", "")
    out, depth = [], 0
    for ch in symbol:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    name = "".join(out).strip()
    return name[:70] if name else symbol[:70]


def profile(bench, data_dir, row, repetitions):
    workload = row.split("/")[1]
    perf_data = os.path.join(data_dir, "perf.data")
    cmd = ["perf", "record", "-q", "-F", "4999", "-o", perf_data, "--", bench,
           "--data-dir=" + data_dir, "--workloads=" + workload,
           "--benchmark_filter=^" + re.escape(row) + "/",
           "--repetitions=%d" % repetitions, "--benchmark_format=json"]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        return None, run.stderr.strip()[-300:]
    report = subprocess.run(["perf", "report", "-i", perf_data, "--stdio", "--no-children",
                             "--sort", "dso,sym", "--percent-limit", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    rows = []
    for line in report.stdout.splitlines():
        m = LINE.match(line)
        if m:
            dso = m.group(2)
            rows.append((float(m.group(1)), "kernel" if "kernel" in dso else dso,
                         short(m.group(3))))
    return rows[:TOP], None


def syscalls_per_run(bench, data_dir, row):
    """System calls per run of a row, from `strace -c` over 101 runs less one run (so that the
    process's own start-up and the workload check cancel out), or None without strace."""
    if shutil.which("strace") is None:
        return None
    counts = []
    for repetitions in (1, 101):
        out = os.path.join(data_dir, "strace.txt")
        subprocess.run(["strace", "-f", "-c", "-o", out, bench, "--data-dir=" + data_dir,
                        "--workloads=" + row.split("/")[1],
                        "--benchmark_filter=^" + re.escape(row) + "/",
                        "--repetitions=%d" % repetitions, "--benchmark_format=json"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        calls = {}
        with open(out) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                    calls[parts[-1]] = int(parts[3])
        counts.append(calls)
    names = set(counts[0]) | set(counts[1])
    per_run = {n: (counts[1].get(n, 0) - counts[0].get(n, 0)) / 100.0 for n in names}
    return {n: c for n, c in per_run.items() if c >= 0.5}


def syscall_table(lib, base):
    names = sorted(set(lib) | set(base), key=lambda n: -(lib.get(n, 0) + base.get(n, 0)))
    lines = ["| System call | Library | Baseline |", "|---|---:|---:|"]
    for n in names:
        lines.append("| `%s` | %.0f | %.0f |" % (n, lib.get(n, 0), base.get(n, 0)))
    lines.append("| all | %.0f | %.0f |" % (sum(lib.values()), sum(base.values())))
    return lines


def table(entries):
    if not entries:
        return ["(no samples)"]
    lines = ["| Self % | Where | Function |", "|---:|---|---|"]
    for percent, dso, symbol in entries:
        lines.append("| %.1f | %s | `%s` |" % (percent, dso, symbol.replace("|", "\\|")))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", nargs="*", default=None)
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "PROFILES.md"))
    args = parser.parse_args()
    if shutil.which("perf") is None:
        sys.exit("bench_profile: perf is not installed (Debian package linux-perf)")
    bench = build()
    rows = [r for r in ROWS if not args.rows or any(w in r[0] for w in args.rows)]
    with tempfile.TemporaryDirectory(prefix="caf-profile-") as data_dir:
        # Generates the workload files once; every row below reuses them.
        subprocess.run([bench, "--data-dir=" + data_dir, "--benchmark_filter=^none$"],
                       check=True, stdout=subprocess.DEVNULL)
        out = ["# Profiles of the rows that miss their goals", "",
               "Produced by `scripts/bench_profile.py`; do not edit by hand. "
               "Date: %s." % datetime.datetime.now(datetime.timezone.utc).isoformat(
                   timespec="seconds"),
               "",
               "Each row of `bench/RESULTS.md` that misses its goal, run alone under `perf "
               "record` (cpu-clock samples at 4999 Hz, user and kernel), next to its baseline. "
               "The tables give each function's share of the samples of the whole process "
               "(self time, functions of 1%% or more, the first %d); set-up before a "
               "benchmark's clock starts is included, which is why rows are repeated. "
               "`kernel` is time in system calls and page faults (`clear_page_*`: fresh "
               "memory zeroed on first touch; `copy_user_*`/`rep_movs_alternative`: the "
               "copy between the page cache and the caller's buffer). `bench/NOTES.md` "
               "reads these tables row by row." % TOP, ""]
        for lib, base, repetitions in rows:
            print("profiling", lib, "and", base, flush=True)
            lib_top, lib_err = profile(bench, data_dir, lib, repetitions)
            base_top, base_err = profile(bench, data_dir, base, repetitions)
            out += ["## %s (baseline %s)" % (lib, base), "", "Library:", ""]
            out += table(lib_top) if lib_err is None else ["failed: " + lib_err]
            out += ["", "Baseline:", ""]
            out += table(base_top) if base_err is None else ["failed: " + base_err]
            out.append("")
            if lib.startswith("load/"):
                # A load takes tens of microseconds: the sampled profile is mostly the
                # benchmark's own bookkeeping, so its system calls are counted as well.
                lib_calls = syscalls_per_run(bench, data_dir, lib)
                base_calls = syscalls_per_run(bench, data_dir, base)
                if lib_calls is not None and base_calls is not None:
                    out += ["System calls per load (`strace -c`, 101 runs less 1):", ""]
                    out += syscall_table(lib_calls, base_calls)
                    out.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(out))
    print("wrote", args.out)


if __name__ == "__main__":
    main()
