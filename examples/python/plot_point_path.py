#!/usr/bin/env python3
"""Follows one point of a cache over time and plots its path.

Usage: plot_point_path.py [FILE [OBJECT [POINT [OUTPUT.png [INTERP]]]]]
Defaults: the demo's file demo.caf, its mesh "|scene|arm|hand", point 6, point_path.png, and
"linear" blending between samples ("none", "linear", "quadratic" or "cubic").
Without matplotlib (Debian: python3-matplotlib) the path is printed as a table instead.
"""
import sys

import numpy as np

import tolmcaf


def point_path(path, name, point, interp, steps_per_frame=8):
    """Times and the point's (x, y, z) at each, stored samples marked apart."""
    with tolmcaf.open(path) as cache:
        obj = cache[name]
        times = np.linspace(cache.first_time, cache.last_time,
                            int((cache.last_time - cache.first_time) * steps_per_frame) + 1)
        blended = np.array([obj.positions(t, interp)[point] for t in times])
        stored = np.array([obj.positions_at(s)[point] for s in range(len(cache.times))])
        return times, blended, np.array(cache.times), stored


def main(argv):
    path = argv[1] if len(argv) > 1 else "demo.caf"
    name = argv[2] if len(argv) > 2 else "|scene|arm|hand"
    point = int(argv[3]) if len(argv) > 3 else 6
    output = argv[4] if len(argv) > 4 else "point_path.png"
    interp = argv[5] if len(argv) > 5 else "linear"
    times, blended, sample_times, stored = point_path(path, name, point, interp)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        for t, (x, y, z) in zip(times, blended):
            print(f"{t:7.3f}  {x:8.4f} {y:8.4f} {z:8.4f}")
        return 0
    figure, axes = plt.subplots(figsize=(7, 3.5))
    for axis, label in enumerate("xyz"):
        # Dashes keep a coordinate visible where another one runs on top of it.
        line, = axes.plot(times, blended[:, axis], ["-", "--", ":"][axis],
                          label=f"{label} ({interp} blend)")
        axes.plot(sample_times, stored[:, axis], "o", color=line.get_color())
    axes.set_xlabel("frame")
    axes.set_title(f"point {point} of {name}: stored samples (dots) and blend")
    axes.legend(loc="best", fontsize="small")
    figure.tight_layout()
    figure.savefig(output, dpi=100)
    print(f"wrote {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
