import os

import numpy as np
import pytest

import tolmcaf
from conftest import FRAMES, points_at


def test_append_adds_frames_in_place(recorded):
    inode = os.stat(recorded).st_ino
    with tolmcaf.Recorder(recorded, append=True) as recorder:
        for frame in [6.0, 7.0]:
            recorder.add_points("|rig|points", frame, points_at(frame))
    # A rewrite replaces the file by a new one; an append in place keeps it.
    assert os.stat(recorded).st_ino == inode
    with tolmcaf.open(recorded) as cache:
        np.testing.assert_array_equal(cache.times, FRAMES + [6.0, 7.0])
        points = cache["|rig|points"]
        for sample, frame in enumerate(FRAMES + [6.0, 7.0]):
            np.testing.assert_array_equal(points.positions_at(sample), points_at(frame))
        assert cache["|rig|points"].attributes()["label"] == ["left hand"]


def test_append_of_new_objects_and_attributes(recorded):
    with tolmcaf.Recorder(recorded, append=True) as recorder:
        recorder.add_points("|rig|extra", 6.0, [[1, 2, 3]])
        recorder.set_attribute("|rig|points", "label", "right hand")
    with tolmcaf.open(recorded) as cache:
        assert cache.names == ["|rig|points", "|rig", "|rig|extra"]
        assert cache["|rig|points"].attributes()["label"] == ["right hand"]
        # The factory looks for an object's kind in its first sample, which this one lacks;
        # its points are read all the same.
        extra = cache["|rig|extra"]
        assert extra.kind == "helperObj"
        np.testing.assert_array_equal(extra.positions_at(5), [[1, 2, 3]])
        np.testing.assert_array_equal(extra.positions(6.0), [[1, 2, 3]])
        with pytest.raises(tolmcaf.CafError):
            extra.positions_at(0)
        np.testing.assert_array_equal(cache["|rig|points"].positions_at(0), points_at(1.0))


@pytest.mark.parametrize("value, dtype, expected", [
    (3, np.int32, [3]),
    (2**40, np.int64, [2**40]),
    (2.5, np.float64, [2.5]),
    (np.float32(0.25), np.float32, [0.25]),
    (np.array([1, 2, 3], dtype=np.int32), np.int32, [1, 2, 3]),
    (np.array([1.5, 2.5], dtype=np.float32), np.float32, [1.5, 2.5]),
    (np.arange(6, dtype=np.float64).reshape(2, 3), np.float64, [[0, 1, 2], [3, 4, 5]]),
    (np.array([7], dtype=np.int16), np.int32, [7]),
])
def test_numeric_attributes_round_trip(tmp_path, value, dtype, expected):
    path = tmp_path / "attr.caf"
    with tolmcaf.Recorder(path) as recorder:
        recorder.add_points("|p", 1.0, [[0, 0, 0]])
        recorder.set_attribute("|p", "value", value)
    with tolmcaf.open(path) as cache:
        stored = cache["|p"].attributes()["value"]
    assert stored.dtype == dtype
    np.testing.assert_array_equal(stored, expected)


@pytest.mark.parametrize("value, expected", [("one", ["one"]), (["a", "", "c"], ["a", "", "c"])])
def test_string_attributes_round_trip(tmp_path, value, expected):
    path = tmp_path / "attr.caf"
    with tolmcaf.Recorder(path) as recorder:
        recorder.add_points("|p", 1.0, [[0, 0, 0]])
        recorder.set_attribute("|p", "text", value)
        recorder.set_attribute("|p", "text", value)  # setting again replaces, never duplicates
    with tolmcaf.open(path) as cache:
        assert cache["|p"].attributes() == {"text": expected}


def test_positions_of_any_float_type_and_a_repeated_time(tmp_path):
    path = tmp_path / "points.caf"
    with tolmcaf.Recorder(path) as recorder:
        recorder.add_points("|p", 1.0, np.zeros((2, 3), dtype=np.float64))
        recorder.add_points("|p", 1.0, [[1, 2, 3], [4, 5, 6]])  # replaces the first
        recorder.add_points("|p", 2.0, np.arange(6, dtype=np.int64).reshape(2, 3))
        recorder.add_points("|p", 3.0, np.ones((6, 3), dtype=np.float32)[::3])  # strided
    with tolmcaf.open(path) as cache:
        points = cache["|p"]
        np.testing.assert_array_equal(points.positions_at(0), [[1, 2, 3], [4, 5, 6]])
        np.testing.assert_array_equal(points.positions_at(1), [[0, 1, 2], [3, 4, 5]])
        np.testing.assert_array_equal(points.positions_at(2), np.ones((2, 3)))


def test_a_failed_block_saves_nothing(tmp_path):
    path = tmp_path / "never.caf"
    with pytest.raises(RuntimeError):
        with tolmcaf.Recorder(path) as recorder:
            recorder.add_points("|p", 1.0, [[0, 0, 0]])
            raise RuntimeError("stop")
    assert not path.exists()


def test_saving_twice_keeps_every_frame(tmp_path):
    path = tmp_path / "twice.caf"
    recorder = tolmcaf.Recorder(path)
    recorder.add_points("|p", 1.0, [[1, 1, 1]])
    recorder.save()
    recorder.add_points("|p", 2.0, [[2, 2, 2]])
    recorder.save()
    with tolmcaf.open(path) as cache:
        np.testing.assert_array_equal(cache.times, [1.0, 2.0])
        np.testing.assert_array_equal(cache["|p"].positions_at(1), [[2, 2, 2]])


def test_names_that_are_not_utf8_round_trip(tmp_path):
    # Bytes that are not UTF-8 read as lone surrogates (as os.fsdecode gives them) and are
    # written back as the same bytes.
    name, label = "|caf\udcff|pts", "\udce9t\udce9"
    path = tmp_path / "latin\udce9.caf"
    with tolmcaf.Recorder(path) as recorder:
        recorder.add_points(name, 1.0, [[1, 2, 3]])
        recorder.set_attribute(name, "label", [label, "plain"])
    assert os.path.exists(path)
    assert b"|caf\xff|pts" in path.read_bytes()
    with tolmcaf.open(path) as cache:
        assert cache.names == [name]
        assert cache[name].name == name
        assert cache[name].attributes() == {"label": [label, "plain"]}
        assert [child.name for child in cache.hierarchy().children] == ["caf\udcff"]
        assert repr(cache[0]).startswith("<tolmcaf.Object 0 ")
