import os
import subprocess

import numpy as np
import pytest

import tolmcaf

FRAMES = [1.0, 2.0, 3.0, 4.0, 5.0]


def points_at(frame):
    """Two points whose coordinates move by different rules, so every blend shows."""
    f = np.float32(frame)
    return np.array([[f * f, 2 * f, 1.0], [-f, f * f * f, 0.5]], dtype=np.float32)


def rotation_z(degrees, translation):
    """A row-vector matrix: rotation about z, then the translation in the last row."""
    a = np.radians(degrees)
    m = np.eye(4)
    m[0, :2] = [np.cos(a), np.sin(a)]
    m[1, :2] = [-np.sin(a), np.cos(a)]
    m[3, :3] = translation
    return m


def arm_matrix(frame):
    return rotation_z(10.0 * frame, [frame * frame, 2.0 * frame, 0.0])


@pytest.fixture
def recorded(tmp_path):
    """A file with a point set "|rig|points" and a transform "|rig" at frames 1 to 5."""
    path = tmp_path / "recorded.caf"
    with tolmcaf.Recorder(path) as recorder:
        for frame in FRAMES:
            recorder.add_points("|rig|points", frame, points_at(frame))
            recorder.add_matrix("|rig", frame, arm_matrix(frame))
        recorder.set_attribute("|rig|points", "count", 7)
        recorder.set_attribute("|rig|points", "label", "left hand")
    return path


@pytest.fixture
def cache(recorded):
    with tolmcaf.open(recorded) as opened:
        yield opened


@pytest.fixture
def demo_file(tmp_path):
    """The file the demo program writes: a transform, a mesh, a curve, a locator, a frame."""
    demo = os.environ.get("CAF_DEMO")
    if not demo:
        pytest.skip("CAF_DEMO is not set (the demo is built with CAF_BUILD_EXAMPLES)")
    path = tmp_path / "demo.caf"
    subprocess.run([demo, str(path)], check=True, stdout=subprocess.DEVNULL)
    return path
