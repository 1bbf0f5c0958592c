#!/usr/bin/env python3
"""Records two points over three frames, then reads them back as numpy arrays.

The README shows this script; the Python tests run it so it cannot drift from the module.
Usage: record_and_read.py [FILE]   (default points.caf)
"""
import sys

import numpy as np

import tolmcaf

path = sys.argv[1] if len(sys.argv) > 1 else "points.caf"

with tolmcaf.Recorder(path) as recorder:          # saves when the block ends
    for frame in (1.0, 2.0, 3.0):
        recorder.add_points("|scene|points", frame, np.array([[frame, 0, 0], [frame, 1, 0]]))
    recorder.set_attribute("|scene|points", "label", "two points")

with tolmcaf.open(path) as cache:
    points = cache["|scene|points"]
    between = points.positions(1.5)           # (2, 3) float32, linear blend: x = 1.5
    stored = points.positions_at(0)           # the stored sample 0
    print(cache.names, cache.times, points.kind, points.attributes())
print(f"{path}: first point at frame 1.5 is {between[0]}, at sample 0 {stored[0]}")
