#!/usr/bin/env python3
"""Runs the benchmarks (scripts/bench.sh, JSON output) and writes bench/RESULTS.md and
bench/ratios.png: every figure next to its baseline, the ratio library / baseline, and the
performance goals with whether each is met.

    scripts/bench_report.py                  full run, results into bench/
    scripts/bench_report.py --smoke --out-dir /tmp/x   quick run (never overwrite bench/)
    scripts/bench_report.py --json run.json  report on an earlier run's JSON output
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKLOADS = ("W1", "W2", "W3")


def run_suite(smoke, extra):
    fd, path = tempfile.mkstemp(prefix="caf-bench-", suffix=".json")
    os.close(fd)
    cmd = ["bash", os.path.join(ROOT, "scripts", "bench.sh")]
    if smoke:
        cmd.append("--smoke")
    cmd += ["--benchmark_out=" + path, "--benchmark_out_format=json"] + extra
    subprocess.run(cmd, check=True)
    with open(path) as f:
        data = json.load(f)
    os.unlink(path)
    return data


def run_python():
    """The Python read benchmark on the benchmark build, or None where the module is not
    built there."""
    build = os.environ.get("CAF_BENCH_BUILD_DIR", os.path.join(ROOT, "build-bench"))
    module = [f for f in os.listdir(os.path.join(build, "python"))
              if f.startswith("tolmcaf") and f.endswith(".so")] \
        if os.path.isdir(os.path.join(build, "python")) else []
    reader = os.path.join(build, "bench", "read_positions")
    if not module or not os.path.exists(reader):
        print("python benchmark skipped: no module or reader in %s" % build)
        return None
    fd, path = tempfile.mkstemp(prefix="caf-pybench-", suffix=".json")
    os.close(fd)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "python_read.py"),
                    "--reader", reader, "--json", path], check=True, env=env)
    with open(path) as f:
        result = json.load(f)
    os.unlink(path)
    return result


def figures(data):
    """Median (or single) real time in seconds and counters, keyed by 'op/Wn/impl'."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    out = {}
    cvs = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            key = "/".join(b["run_name"].split("/")[:3])
            out[key] = {"error": b.get("error_message", "error")}
            continue
        aggregate = b.get("aggregate_name")
        key = "/".join(b["run_name"].split("/")[:3])
        if aggregate == "cv":
            # Spread of the repetitions (standard deviation / mean), kept to judge the noise.
            cvs[key] = b["real_time"]
            continue
        if b.get("run_type") == "aggregate" and aggregate != "median":
            continue
        if aggregate != "median" and key in out:
            continue  # an aggregate from another run of this key wins; keep the first single
        counters = {k: v for k, v in b.items()
                    if isinstance(v, (int, float)) and k not in (
                        "real_time", "cpu_time", "iterations", "repetitions",
                        "repetition_index", "threads", "family_index",
                        "per_family_instance_index")}
        out[key] = {"seconds": b["real_time"] * scale[b["time_unit"]], "counters": counters}
    for key, cv in cvs.items():
        if key in out:
            out[key]["cv"] = cv
    return out


def machine():
    model = "unknown"
    memory = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal"):
                    memory = "%.1f GiB" % (int(line.split()[1]) / 1048576.0)
                    break
    except OSError:
        pass
    return "%d cores (nproc), %s, %s RAM, Linux %s" % (
        os.cpu_count() or 0, model, memory, platform.release())


def fmt_time(seconds):
    if seconds >= 1:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    return "%.1f us" % (seconds * 1e6)


def fmt_bytes(n):
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return "%.2f %s" % (n / size, unit)
    return "%d B" % n


class Report:
    def __init__(self, figs):
        self.figs = figs
        self.rows = []    # (section, label, lib text, base text, ratio or None, goal or None)
        self.goals = []   # (text, met or None, detail)

    def time(self, key):
        f = self.figs.get(key)
        return f["seconds"] if f and "seconds" in f else None

    def spread(self, key):
        f = self.figs.get(key)
        return "%.0f%%" % (100 * f["cv"]) if f and "cv" in f else "-"

    def pair(self, section, label, lib, base, goal=None):
        a, b = self.time(lib), self.time(base)
        spread = "%s / %s" % (self.spread(lib), self.spread(base))
        if a is None or b is None:
            self.rows.append((section, label, "missing" if a is None else fmt_time(a),
                              "missing" if b is None else fmt_time(b), None, goal, spread))
            return None
        ratio = a / b if b > 0 else float("inf")
        self.rows.append((section, label, fmt_time(a), fmt_time(b), ratio, goal, spread))
        return ratio

    def goal(self, text, ratio, limit):
        if ratio is None:
            self.goals.append((text, None, "not measured"))
        else:
            self.goals.append((text, ratio <= limit, "%.2fx (limit %.2fx)" % (ratio, limit)))


def build(figs, context):
    r = Report(figs)
    for w in WORKLOADS:
        stream_limit = 1.3 if w == "W3" else 1.05
        for op, what, limit in (("write_stream", "write, stream writer", stream_limit),
                                ("write_save", "write, saveAs of a recorded cache", 1.5),
                                ("write_record", "write, record + saveAs", 1.5)):
            ratio = r.pair(w, what, "%s/%s/lib" % (op, w), "write/%s/raw" % w, limit)
            r.goal("%s %s within %.2fx of raw" % (w, what, limit), ratio, limit)
        r.pair(w, "write, saveAs vs raw + fsync", "write_save/%s/lib" % w,
               "write_fsync/%s/raw" % w)
        # Like for like: saves without their fsync calls against the plain write, which makes
        # none either.
        for op, what in (("write_save_nosync", "write, saveAs without fsync"),
                         ("write_record_nosync", "write, record + saveAs without fsync")):
            ratio = r.pair(w, what, "%s/%s/lib" % (op, w), "write/%s/raw" % w, 1.5)
            r.goal("%s %s within 1.50x of raw" % (w, what), ratio, 1.5)
        ratio = r.pair(w, "load", "load/%s/lib" % w, "load/%s/raw" % w,
                       None if w == "W3" else 1.1)
        if w != "W3":
            r.goal("%s load within 1.10x of raw" % w, ratio, 1.1)
        # Reading: the getters copy into the cache's vectors, so their limit is one copy, as
        # fread's is; the zero-copy views read the mapped bytes where they lie. Each is given
        # against fread and against the raw file mapped whole (every byte read once).
        seq_limit = 1.2 if w == "W3" else 1.0
        random_limit = 1.5 if w == "W3" else 1.0
        ratio = r.pair(w, "sequential read (bound 4)", "seq/%s/lib" % w, "seq/%s/raw" % w,
                       seq_limit)
        r.goal("%s sequential read within %.2fx of fread" % (w, seq_limit), ratio, seq_limit)
        r.pair(w, "sequential read (bound 4) vs mmap", "seq/%s/lib" % w, "seq/%s/mmap" % w)
        r.pair(w, "check (cafcheck) vs reading every byte", "check/%s/lib" % w,
               "check/%s/raw" % w)
        seconds = r.time("check/%s/lib" % w)
        size = float(context.get(w + "_caf_bytes", 0) or 0)
        if w == "W2":
            gbps = size / seconds / 1e9 if seconds and size else None
            r.goals.append(("W2 check at least 1 GB/s from the page cache",
                            None if gbps is None else gbps >= 1.0,
                            "not measured" if gbps is None else "%.2f GB/s" % gbps))
        pairs = context.get(w + "_random_pairs", "")
        label = " (%s pairs)" % pairs if pairs else ""
        for bound in (0, 16):
            ratio = r.pair(w, "random read, bound %d%s" % (bound, label),
                           "random_b%d/%s/lib" % (bound, w), "random/%s/raw" % w, random_limit)
            r.goal("%s random read (bound %d) within %.2fx of fread" % (w, bound, random_limit),
                   ratio, random_limit)
            r.pair(w, "random read, bound %d vs mmap" % bound, "random_b%d/%s/lib" % (bound, w),
                   "random/%s/mmap" % w)
        view_limits = {"seq": 0.7, "random": 0.8} if w == "W2" else {}
        for op, what in (("seq", "sequential"), ("random", "random")):
            limit = view_limits.get(op)
            ratio = r.pair(w, "%s read, zero-copy views" % what, "%s_view/%s/lib" % (op, w),
                           "%s/%s/raw" % (op, w), limit)
            if limit is not None:
                r.goal("%s %s zero-copy read within %.2fx of fread" % (w, what, limit), ratio,
                       limit)
            r.pair(w, "%s read, zero-copy views vs mmap" % what, "%s_view/%s/lib" % (op, w),
                   "%s/%s/mmap" % (op, w))
        for rule in ("linear", "cubic"):
            ratio = r.pair(w, "blend, %s" % rule, "blend_%s/%s/lib" % (rule, w),
                           "blend_%s/%s/plain" % (rule, w), 1.2)
            r.goal("%s %s blend within 1.20x of the plain loop" % (w, rule), ratio, 1.2)
        if w == "W3":
            ratio = r.pair(w, "open (load + hierarchy) vs raw open", "open/W3/lib",
                           "load/W3/raw", 2.0)
            r.goal("W3 open within 2.00x of raw", ratio, 2.0)
        if w == "W1":
            r.pair(w, "append one sample in place vs full rewrite", "append/W1/lib",
                   "append_rewrite/W1/lib")
            r.pair(w, "append one sample in place vs raw append", "append/W1/lib",
                   "append/W1/raw")
            r.pair(w, "append one sample in place vs raw append + fsync", "append/W1/lib",
                   "append_fsync/W1/raw")
        # File size against the position payload.
        caf = float(context.get(w + "_caf_bytes", 0) or 0)
        payload = float(context.get(w + "_payload_bytes", 0) or 0)
        raw = float(context.get(w + "_raw_bytes", 0) or 0)
        if caf and payload:
            ratio = caf / payload
            r.rows.append((w, "file size / payload", fmt_bytes(caf),
                           "%s (raw file %s)" % (fmt_bytes(payload), fmt_bytes(raw)), ratio, 1.04,
                           "-"))
            r.goal("%s file size within 4%% of payload" % w, ratio, 1.04)
    # Recording while saving: W3 saves after every frame, against one stream write of the same
    # data; W2 saves every fifth frame with saved frames dropped, against a plain write, and its
    # peak memory against one sample.
    for w, base, limit in (("W3", "write_stream/W3/lib", 2.0), ("W2", "write/W2/raw", 1.5)):
        ratio = r.pair(w, "record with saves, durable", "record_saving/%s/lib" % w, base, limit)
        r.goal("%s record with saves within %.2fx of %s" % (
            w, limit, "a stream write" if w == "W3" else "raw"), ratio, limit)
        r.pair(w, "record with saves, no fsync", "record_saving_nosync/%s/lib" % w, base)
        f = figs.get("record_saving/%s/lib" % w, {}).get("counters", {})
        peak, sample = f.get("recording_peak_mb"), f.get("sample_mb")
        if peak is not None and sample:
            r.rows.append((w, "record with saves, peak memory / one sample",
                           "%.1f MB" % peak, "%.1f MB" % sample, peak / sample,
                           4.0 if w == "W2" else None, "-"))
            if w == "W2":
                r.goal("W2 recording peak memory under 4 samples", peak / sample, 4.0)
    # The Python module against the C++ read, and its zero-copy arrays against numpy over the
    # raw mapped file.
    py = context.get("python")
    if py:
        # positions_at hands out the mapped bytes, so the first row compares arrays that are
        # not yet touched with copies: it shows what the mapping saves, and carries no goal.
        # The second reads every value on both sides.
        for label, lib, base, limit in (
                ("python: every sample as an array over the mapping (untouched) vs C++ "
                 "getters (copied)", "python_read", "cpp_read", None),
                ("python: zero-copy sum vs numpy over the mapped file", "python_sum",
                 "mmap_sum", 1.1)):
            ratio = py[lib] / py[base] if py[base] > 0 else float("inf")
            r.rows.append(("W2", label, fmt_time(py[lib]), fmt_time(py[base]), ratio, limit,
                           "-"))
            if limit is not None:
                r.goal("W2 %s within %.2fx" % (label, limit), ratio, limit)
    # The name tree of many siblings (built and destroyed) against loading their file.
    siblings = sorted(k.split("/")[1] for k in figs if k.startswith("hierarchy_siblings/"))
    for section in siblings:
        ratio = r.pair(section, "name hierarchy of %s siblings vs their load" % section[1:],
                       "hierarchy_siblings/%s/lib" % section, "load_siblings/%s/lib" % section,
                       10.0)
        r.goal("%s siblings: hierarchy within 10x of load" % section[1:], ratio, 10.0)
    return r


def views_section(figs):
    lines = []
    met = True
    measured = False
    for w in WORKLOADS:
        for op in ("factory", "hierarchy"):
            f = figs.get("%s/%s/lib" % (op, w))
            if not f or "counters" not in f:
                continue
            c = f["counters"]
            per_object = c.get("rchar_per_object", -1)
            positions = c.get("position_bytes_per_object", 0)
            # A walk of headers costs a stdio read buffer (4 KiB) per object, or two where the
            # headers straddle buffers, plus the reading of the counter itself; more means
            # payloads were read. Positions smaller than a buffer cannot tell.
            limit = 2 * 4096
            ok = 0 <= per_object <= limit
            measured = True
            met = met and ok
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                w, "views through the factory" if op == "factory" else "name hierarchy",
                fmt_time(f["seconds"]), fmt_bytes(per_object), fmt_bytes(positions),
                "yes" if ok else "no"))
    return lines, (met if measured else None)


def write_markdown(path, r, figs, context, views, views_met):
    date = context.get("date", "")
    mode = context.get("mode", "?")
    out = []
    out.append("# Benchmark results")
    out.append("")
    out.append("Produced by `scripts/bench_report.py` (which runs `scripts/bench.sh`); do not "
               "edit by hand.")
    out.append("")
    out.append("- Date: %s" % date)
    out.append("- Machine: %s" % machine())
    out.append("- Run: %s mode; whole-file jobs timed by hand, %s; blends timed by Google "
               "Benchmark. Each figure is the median of its repetitions; library and baseline "
               "runs interleaved at random." % (
                   mode, "W1 and W3 eleven repetitions, W2 seven" if mode == "full"
                   else "one repetition"))
    for w in WORKLOADS:
        if w in context:
            out.append("- %s: %s, float (x, y, z) positions, animated, uniform sampling" % (
                w, context[w]))
    out.append("")
    out.append("Baseline: plain `fwrite` of one block of floats per object and sample plus an "
               "offset table, read back with `fseeko` + `fread` into one reused buffer (no "
               "cache). Second reading baseline (\"vs mmap\"): the same file mapped whole, "
               "every byte of each block read once where it lies, the limit of reading from the "
               "page cache. Getter rows copy into the cache's vectors (as `fread` copies) and "
               "then read three values; zero-copy rows take each block from the cache's mapping "
               "(`getLeafView`) and read every byte once, as the mmap baseline does. Random "
               "reads visit distinct (object, sample) pairs. Blends: a plain loop doing the same "
               "arithmetic on the same arrays. Ratio = library / baseline; below 1 the library "
               "is faster.")
    out.append("")
    out.append("## Figures")
    out.append("")
    out.append("| Workload | Figure | Library | Baseline | Ratio | Goal | Spread (CV) lib / base |")
    out.append("|---|---|---|---|---|---|---|")
    for section, label, a, b, ratio, goal, spread in r.rows:
        out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            section, label, a, b, "-" if ratio is None else "%.3f" % ratio,
            "" if goal is None else "<= %.2f" % goal, spread))
    out.append("")
    out.append("## Building views without reading positions")
    out.append("")
    out.append("Bytes returned by read calls (`rchar` of /proc/self/io) while the views are "
               "built on a freshly loaded cache, per object, next to the position bytes of the "
               "object's first sample. Reads go through a 4 KiB stdio buffer, so a header walk "
               "costs about one buffer per object (for W3 the buffer brings in the small "
               "neighbouring objects, which is why its figure equals one object's group); "
               "\"payload skipped\" means at most two buffers per object were read.")
    out.append("")
    out.append("| Workload | Build | Time | Read per object | Positions per object | Payload skipped |")
    out.append("|---|---|---|---|---|---|")
    out.extend(views)
    out.append("")
    out.append("## Goals")
    out.append("")
    out.append("| Goal | Met | Measured |")
    out.append("|---|---|---|")
    for text, met, detail in r.goals:
        out.append("| %s | %s | %s |" % (text, "n/a" if met is None else ("yes" if met else "**no**"),
                                         detail))
    out.append("| W3 views built without reading position payloads | %s | see above |" % (
        "n/a" if views_met is None else ("yes" if views_met else "**no**")))
    out.append("")
    errors = [(k, v["error"]) for k, v in sorted(figs.items()) if "error" in v]
    if errors:
        out.append("## Errors")
        out.append("")
        for k, e in errors:
            out.append("- %s: %s" % (k, e))
        out.append("")
    notes = os.path.join(ROOT, "bench", "NOTES.md")
    if os.path.exists(notes):
        out.append("## Where goals are missed, and why")
        out.append("")
        with open(notes) as f:
            out.append(f.read().strip())
        out.append("")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def write_plot(path, r):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: %s not written" % path, file=sys.stderr)
        return False
    rows = [(s, l, ratio, goal) for s, l, _, _, ratio, goal, _ in r.rows
            if ratio is not None and "file size" not in l]
    labels = ["%s %s" % (s, l) for s, l, _, _ in rows]
    ratios = [ratio for _, _, ratio, _ in rows]
    colors = []
    for _, _, ratio, goal in rows:
        colors.append("#999999" if goal is None else ("#2e8b57" if ratio <= goal else "#c0392b"))
    fig, ax = plt.subplots(figsize=(10, 0.28 * len(rows) + 1.5))
    y = list(range(len(rows)))[::-1]
    ax.barh(y, ratios, color=colors)
    for yy, (_, _, ratio, goal) in zip(y, rows):
        if goal is not None:
            ax.plot([goal, goal], [yy - 0.4, yy + 0.4], color="black", linewidth=1)
    for yy, ratio in zip(y, ratios):
        ax.text(ratio * 1.03, yy, "%.3g" % ratio, va="center", fontsize=6)
    ax.axvline(1.0, color="#555555", linestyle="--", linewidth=0.8)
    ax.set_yticks(y)
    ax.set_yticklabels(labels, fontsize=7)
    ax.set_xscale("log")
    ax.set_xlabel("library / baseline (log scale; black tick = goal; green met, red missed, "
                  "grey no goal)")
    ax.set_title("libTolmCaf against a plain fwrite/fread baseline")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def ensure_matplotlib():
    """Re-runs the script under the system interpreter when only that one has matplotlib
    (a python3 first on PATH may be a separate installation without it)."""
    try:
        import matplotlib  # noqa: F401
        return
    except ImportError:
        pass
    system = "/usr/bin/python3"
    if (os.path.exists(system) and os.path.realpath(system) != os.path.realpath(sys.executable)
            and subprocess.run([system, "-c", "import matplotlib"],
                               capture_output=True).returncode == 0):
        os.execv(system, [system] + sys.argv)


def main():
    ensure_matplotlib()
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="tiny workloads, one pass")
    parser.add_argument("--json", help="report on this JSON output instead of running")
    parser.add_argument("--out-dir", default=os.path.join(ROOT, "bench"),
                        help="where RESULTS.md and ratios.png go (default: bench/)")
    parser.add_argument("--keep-json", help="also save the run's JSON output here")
    args, extra = parser.parse_known_args()
    if args.json:
        with open(args.json) as f:
            data = json.load(f)
    else:
        data = run_suite(args.smoke, extra)
    figs = figures(data)
    context = data.setdefault("context", {})
    if not args.json and not args.smoke:
        context["python"] = run_python()
    # Kept with the Python figures, so that a report can be written again from the file alone.
    if args.keep_json:
        with open(args.keep_json, "w") as f:
            json.dump(data, f, indent=1)
    r = build(figs, context)
    views, views_met = views_section(figs)
    os.makedirs(args.out_dir, exist_ok=True)
    write_markdown(os.path.join(args.out_dir, "RESULTS.md"), r, figs, context, views, views_met)
    write_plot(os.path.join(args.out_dir, "ratios.png"), r)
    missed = [g for g in r.goals if g[1] is False]
    print("wrote %s (%d goals missed)" % (os.path.join(args.out_dir, "RESULTS.md"), len(missed)))


if __name__ == "__main__":
    main()
