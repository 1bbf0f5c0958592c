import gc
import threading

import numpy as np
import pytest

import tolmcaf
from conftest import FRAMES, arm_matrix, points_at


def test_metadata_of_a_recorded_file(cache):
    assert len(cache) == 2
    assert cache.names == ["|rig|points", "|rig"]
    assert cache.times.dtype == np.float32
    np.testing.assert_array_equal(cache.times, FRAMES)
    assert (cache.first_time, cache.last_time, cache.rate) == (1.0, 5.0, 1.0)
    assert cache.space in (0, 1)
    assert cache.date > 0
    assert cache.application == "tolmcaf"
    assert cache.source_file != ""


@pytest.mark.parametrize("key, name", [(0, "|rig|points"), (1, "|rig"), (-1, "|rig"),
                                       ("|rig|points", "|rig|points"),
                                       ("|ns:rig|ns:points", "|rig|points")])
def test_objects_by_index_and_name(cache, key, name):
    obj = cache[key]
    assert obj.name == name
    assert obj.index == cache.names.index(name)


@pytest.mark.parametrize("key, error", [(2, IndexError), (-3, IndexError),
                                        ("|rig|nothing", KeyError), ("|points", KeyError),
                                        (1.5, TypeError)])
def test_missing_objects(cache, key, error):
    with pytest.raises(error):
        cache[key]


def test_iteration_follows_the_object_order(cache):
    assert [obj.name for obj in cache] == cache.names
    assert [obj.kind for obj in cache] == ["geometry", "transform"]
    assert all(obj.is_animated for obj in cache)


@pytest.mark.parametrize("sample", range(len(FRAMES)))
def test_positions_at_each_sample(cache, sample):
    positions = cache["|rig|points"].positions_at(sample)
    assert positions.dtype == np.float32 and positions.shape == (2, 3)
    np.testing.assert_array_equal(positions, points_at(FRAMES[sample]))


def test_recorded_attributes(cache):
    attributes = cache["|rig|points"].attributes()
    assert attributes["label"] == ["left hand"]
    assert attributes["count"].dtype == np.int32
    np.testing.assert_array_equal(attributes["count"], [7])
    assert cache["|rig"].attributes() == {}


def test_the_demo_file(demo_file):
    with tolmcaf.open(demo_file) as cache:
        assert cache.application == "libTolmCaf demo"
        assert cache.source_file == "demo scene"
        assert [obj.kind for obj in cache] == ["transform", "mesh", "nurbscurve", "locator",
                                               "lxcoordsystem"]
        assert [obj.is_animated for obj in cache] == [True, True, True, True, False]

        counts, indices = cache["|scene|arm|hand"].topology()
        assert counts.dtype == np.int32 and indices.dtype == np.int32
        np.testing.assert_array_equal(counts, [4] * 6)
        np.testing.assert_array_equal(indices[:8], [0, 1, 2, 3, 4, 7, 6, 5])
        assert len(indices) == counts.sum()

        arm = cache["|scene|arm"]
        # The demo stores rotateZ = 10 * frame^2 degrees per sample; a time reads the sample
        # at or before it, and None the first one.
        np.testing.assert_array_equal(arm.attributes()["rotateZ"], [10.0])
        np.testing.assert_array_equal(arm.attributes(3.5)["rotateZ"], [90.0])
        np.testing.assert_array_equal(arm.attributes(0.0)["rotateZ"], [10.0])
        assert arm.attributes()["label"] == ["upper arm"]
        frame = cache["|scene|camera|frame"].attributes()
        assert frame["parentRig"] == ["|scene|arm"]
        assert frame["displayShape"].dtype == np.int32
        assert cache["|scene|target"].attributes()["size"].dtype == np.float32


def tree(node):
    return (node.name, node.index, [tree(child) for child in node.children])


def test_hierarchy_of_the_demo(demo_file):
    with tolmcaf.open(demo_file) as cache:
        assert tree(cache.hierarchy()) == (
            "", -1, [("scene", -1, [
                ("arm", 0, [("hand", 1, [("finger", 2, [])])]),
                ("target", 3, []),
                ("camera", -1, [("frame", 4, [])])])])


def test_arrays_outlive_their_cache(recorded):
    cache = tolmcaf.open(recorded)
    obj = cache["|rig|points"]
    arrays = [obj.positions(2.5), obj.positions_at(1), cache["|rig"].matrix(2.0), cache.times,
              obj.attributes()["count"]]
    expected = [np.array(a, copy=True) for a in arrays]
    cache.close()
    del cache, obj
    gc.collect()
    # Fresh allocations would reuse freed memory if the arrays did not own theirs.
    junk = [np.full(64, 7.0) for _ in range(1000)]
    for array, copy in zip(arrays, expected):
        np.testing.assert_array_equal(array, copy)
    del junk


def test_arrays_are_read_only(cache, demo_file):
    obj = cache["|rig|points"]
    arrays = [obj.positions(2.5), obj.positions_at(0), cache["|rig"].matrix(1.0), cache.times,
              obj.attributes()["count"]]
    with tolmcaf.open(demo_file) as demo:
        arrays.extend(demo["|scene|arm|hand"].topology())
    for array in arrays:
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 0


def test_a_closed_cache_refuses_every_read(recorded):
    cache = tolmcaf.open(recorded)
    obj = cache[0]
    assert not cache.closed
    cache.close()
    assert cache.closed
    for read in [lambda: len(cache), lambda: cache.names, lambda: cache.times,
                 lambda: cache[0], lambda: obj.positions(1.0), lambda: obj.name,
                 lambda: cache.hierarchy(), lambda: cache.rate]:
        with pytest.raises(ValueError, match="closed"):
            read()
    cache.close()  # closing twice is harmless


def test_threads_sharing_a_bounded_cache_read_correct_values(recorded):
    # A bound of two samples makes every blend evict samples another thread may be reading.
    with tolmcaf.open(recorded, max_samples=2) as cache:
        obj = cache["|rig|points"]
        failures = []

        def read(start):
            for k in range(40):
                sample = (start + k) % len(FRAMES)
                if not np.array_equal(obj.positions_at(sample), points_at(FRAMES[sample])):
                    failures.append(sample)
                obj.positions(1.5 + (k % 3), "cubic")

        threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []


def test_path_objects_and_strings_open_the_same_file(recorded):
    with tolmcaf.open(str(recorded)) as a, tolmcaf.open(recorded) as b:
        assert a.names == b.names
