"""Stored positions handed out straight from the file's mapping, and the copies that stand in
where the stored bytes cannot be used as they are."""
import gc

import numpy as np
import pytest

import tolmcaf
from conftest import FRAMES, points_at

POSITIONS_HEADER = b"POSI\x04\x01\x03"  # id, float, point, 3 values per point


@pytest.mark.parametrize("max_samples", [0, 1])
def test_stored_positions_come_from_the_mapping(recorded, max_samples):
    with tolmcaf.open(recorded, max_samples=max_samples) as cache:
        obj = cache["|rig|points"]
        for sample, frame in enumerate(FRAMES):
            first = obj.positions_at(sample)
            again = obj.positions_at(sample)
            assert np.shares_memory(first, again)
            assert not first.flags.writeable
            copied = obj.positions(frame, "none")
            assert not np.shares_memory(first, copied)
            assert first.dtype == np.float32 and first.shape == copied.shape
            np.testing.assert_array_equal(first, copied)
        assert not np.shares_memory(obj.positions_at(0), obj.positions_at(1))


def test_mapped_arrays_outlive_the_cache(recorded):
    cache = tolmcaf.open(recorded)
    obj = cache["|rig|points"]
    arrays = [obj.positions_at(sample) for sample in range(len(FRAMES))]
    assert np.shares_memory(arrays[2], obj.positions_at(2))
    cache.close()
    del cache, obj
    gc.collect()
    for sample, array in enumerate(arrays):
        np.testing.assert_array_equal(array, points_at(FRAMES[sample]))


def test_positions_that_cannot_be_shown_as_stored_are_copied(recorded):
    # Sample 1 stores its points with the scalar dimension code, which reads as three values
    # per point but is not the (N, 3) layout the mapping is handed out for.
    data = bytearray(recorded.read_bytes())
    headers = [i for i in range(len(data)) if data.startswith(POSITIONS_HEADER, i)]
    assert len(headers) == len(FRAMES)
    data[headers[1] + len(POSITIONS_HEADER) - 1] = 1
    recorded.write_bytes(bytes(data))
    with tolmcaf.open(recorded) as cache:
        obj = cache["|rig|points"]
        assert np.shares_memory(obj.positions_at(0), obj.positions_at(0))
        assert not np.shares_memory(obj.positions_at(1), obj.positions_at(1))
        for sample, frame in enumerate(FRAMES):
            np.testing.assert_array_equal(obj.positions_at(sample), points_at(frame))
