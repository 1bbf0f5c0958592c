import numpy as np
import pytest

import tolmcaf


def test_caf_error_is_an_os_error():
    assert issubclass(tolmcaf.CafError, OSError)


def truncated(path):
    data = path.read_bytes()
    path.write_bytes(data[:40])


def not_caf(path):
    path.write_text("plain text, not a cache\n")


def no_file(path):
    path.unlink()


# Each row spoils the recorded file and names the loader's message for it.
@pytest.mark.parametrize("spoil, message", [
    (no_file, "error opening file, Not a Caf file"),
    (not_caf, "error opening file, Not a Caf file"),
    (truncated, ""),
])
@pytest.mark.parametrize("load", [lambda p: tolmcaf.open(p),
                                  lambda p: tolmcaf.Recorder(p, append=True)])
def test_failed_loads_raise_with_the_loader_message_and_print_nothing(recorded, capfd, spoil,
                                                                      message, load):
    spoil(recorded)
    with pytest.raises(tolmcaf.CafError, match=r"CafCache\.cpp:\d+ ") as raised:
        load(recorded)
    assert message in str(raised.value)
    assert str(recorded) in str(raised.value)
    out, _ = capfd.readouterr()
    assert out == ""


@pytest.mark.parametrize("call, error", [
    (lambda c: c["|rig|points"].positions(2.0, "smooth"), ValueError),
    (lambda c: c["|rig|points"].positions(float("nan")), ValueError),
    (lambda c: c["|rig|points"].positions(float("inf")), ValueError),
    (lambda c: c["|rig|points"].positions("2"), TypeError),
    (lambda c: c["|rig|points"].positions_at(5), IndexError),
    (lambda c: c["|rig|points"].positions_at(-1), IndexError),
    (lambda c: c["|rig"].positions(2.0), TypeError),
    (lambda c: c["|rig"].positions_at(0), TypeError),
    (lambda c: c["|rig|points"].matrix(2.0), TypeError),
    (lambda c: c["|rig|points"].topology(), TypeError),
    (lambda c: c["|rig|points"].attributes(float("nan")), ValueError),
    # Before the first sample only static data exists: animated positions cannot be read.
    (lambda c: c["|rig|points"].positions(0.5), tolmcaf.CafError),
])
def test_bad_reads(cache, call, error):
    with pytest.raises(error):
        call(cache)


def test_negative_sample_bound(recorded):
    with pytest.raises(ValueError):
        tolmcaf.open(recorded, max_samples=-1)


@pytest.mark.parametrize("call, error", [
    (lambda r: r.add_points("|p", 1.0, np.zeros((2, 2))), ValueError),
    (lambda r: r.add_points("|p", 1.0, np.zeros(3)), ValueError),
    (lambda r: r.add_points("|p", 1.0, np.zeros((1, 2, 3))), ValueError),
    (lambda r: r.add_points("|p", 1.0, [["a", "b", "c"]]), (TypeError, ValueError)),
    (lambda r: r.add_points("|p", float("nan"), np.zeros((1, 3))), ValueError),
    (lambda r: r.add_points("", 1.0, np.zeros((1, 3))), ValueError),
    (lambda r: r.add_matrix("|m", 1.0, np.eye(3)), ValueError),
    (lambda r: r.add_matrix("|m", float("inf"), np.eye(4)), ValueError),
    (lambda r: r.set_attribute("|p", "flag", True), TypeError),
    (lambda r: r.set_attribute("|p", "z", 1 + 2j), TypeError),
    (lambda r: r.set_attribute("|p", "words", ["a", 1]), TypeError),
    (lambda r: r.set_attribute("|p", "cube", np.zeros((2, 2, 2))), ValueError),
    (lambda r: r.set_attribute("|p", "rows", np.zeros((2, 5))), ValueError),
    (lambda r: r.set_attribute("|p", "", 1), ValueError),
    (lambda r: r.set_attribute("|p", "big", np.array([2**40], dtype=np.uint64)), TypeError),
])
def test_bad_recording_arguments(tmp_path, call, error):
    recorder = tolmcaf.Recorder(tmp_path / "bad.caf")
    with pytest.raises(error):
        call(recorder)


def test_an_empty_recorder_does_not_delete_an_existing_file(recorded):
    before = recorded.read_bytes()
    with pytest.raises(ValueError, match="nothing to save"):
        with tolmcaf.Recorder(recorded):
            pass
    assert recorded.read_bytes() == before


def test_an_animated_attribute_is_not_overwritten_by_a_static_one(demo_file):
    with tolmcaf.Recorder(demo_file, append=True) as recorder:
        with pytest.raises(ValueError, match="animated"):
            recorder.set_attribute("|scene|arm", "rotateZ", 1.0)
    with tolmcaf.open(demo_file) as cache:
        np.testing.assert_array_equal(cache["|scene|arm"].attributes()["rotateZ"], [10.0])


def test_save_into_a_missing_directory(tmp_path):
    recorder = tolmcaf.Recorder(tmp_path / "missing" / "out.caf")
    recorder.add_points("|p", 1.0, [[0, 0, 0]])
    with pytest.raises(tolmcaf.CafError, match="cannot save"):
        recorder.save()


def read_everything(cache):
    """Every read the module offers, each allowed to fail only with a Python exception."""
    expected = (tolmcaf.CafError, TypeError, ValueError, IndexError)
    cache.names, cache.times, cache.hierarchy()
    for obj in cache:
        for read in [lambda: obj.kind, lambda: obj.is_animated, lambda: obj.attributes(),
                     lambda: obj.attributes(2.5), lambda: obj.positions(2.5, "cubic"),
                     lambda: obj.matrix(2.5), lambda: obj.topology()]:
            try:
                read()
            except expected:
                pass
        for sample in range(len(cache.times)):
            try:
                assert obj.positions_at(sample).shape[1] in (3, 4)
            except expected:
                pass


@pytest.mark.parametrize("seed", range(4))
def test_corrupted_files_fail_cleanly(recorded, seed):
    # Overwrites a few bytes at random places; each result loads and reads, or fails with an
    # exception, never a crash.
    original = recorded.read_bytes()
    rng = np.random.default_rng(seed)
    for _ in range(50):
        data = bytearray(original)
        for position in rng.integers(0, len(data), size=rng.integers(1, 4)):
            data[position] = rng.integers(0, 256)
        recorded.write_bytes(bytes(data))
        try:
            cache = tolmcaf.open(recorded)
        except tolmcaf.CafError:
            continue
        with cache:
            read_everything(cache)
