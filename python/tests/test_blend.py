import numpy as np
import pytest

from conftest import arm_matrix, points_at, rotation_z

F32 = np.float32


def blend(interp, values, u):
    """The blending rules, written out in float32 as the library computes positions."""
    u = F32(u)
    p = [v.astype(F32) for v in values]
    if interp == "linear":
        return p[1] * u + p[0] * (F32(1) - u)
    if interp == "quadratic":
        return ((p[2] - p[0]) * F32(0.5) * u + (p[1] * F32(-2) + p[0] + p[2]) * F32(0.5) * u * u
                + p[1])
    w0 = ((F32(-0.5) * u + F32(1)) * u - F32(0.5)) * u
    w1 = (F32(1.5) * u - F32(2.5)) * u * u + F32(1)
    w2 = ((F32(-1.5) * u + F32(2)) * u + F32(0.5)) * u
    w3 = (F32(0.5) * u - F32(0.5)) * u * u
    return p[0] * w0 + p[1] * w1 + p[2] * w2 + p[3] * w3


# Samples lie at frames 1 to 5. Each row: the query, the frames of the window it blends and the
# fraction u; near the end the quadratic and cubic windows move back to stay inside the samples.
@pytest.mark.parametrize("interp, time, window, u", [
    ("linear", 2.25, [2, 3], 0.25),
    ("linear", 4.9, [4, 5], 0.9),
    ("quadratic", 1.5, [1, 2, 3], -0.5),
    ("quadratic", 3.5, [2, 3, 4], 0.5),
    ("cubic", 1.5, [1, 2, 3, 4], -0.5),
    ("cubic", 2.5, [1, 2, 3, 4], 0.5),
    ("cubic", 4.5, [2, 3, 4, 5], 1.5),
])
def test_blended_positions(cache, interp, time, window, u):
    expected = blend(interp, [points_at(f) for f in window], u)
    np.testing.assert_allclose(cache["|rig|points"].positions(time, interp), expected,
                               rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("interp, time, frame", [
    ("none", 2.5, 2),        # no blend: the sample at or before the time
    ("linear", 3.0004, 3),   # within 0.001 of a sample: that sample
    ("cubic", 7.0, 5),       # after the last sample: the last one
    ("quadratic", 5.0, 5),
])
def test_unblended_positions(cache, interp, time, frame):
    np.testing.assert_array_equal(cache["|rig|points"].positions(time, interp), points_at(frame))


@pytest.mark.parametrize("time, interp, degrees, translation", [
    (1.5, "linear", 15.0, [2.5, 3.0, 0.0]),
    (3.25, "linear", 32.5, [0.75 * 9 + 0.25 * 16, 6.5, 0.0]),
    (1.5, "quadratic", 15.0, [2.25, 3.0, 0.0]),
    (4.0, "none", 40.0, [16.0, 8.0, 0.0]),
])
def test_blended_matrices(cache, time, interp, degrees, translation):
    # Linear blends rotation along the arc and translation linearly; the quadratic rule follows
    # the parabola, which the squared translation here lies on exactly.
    matrix = cache["|rig"].matrix(time, interp)
    assert matrix.dtype == np.float64 and matrix.shape == (4, 4)
    np.testing.assert_allclose(matrix, rotation_z(degrees, translation), atol=1e-5)


def test_stored_matrices_come_back_unchanged(cache):
    for frame in [1.0, 2.0, 5.0]:
        np.testing.assert_allclose(cache["|rig"].matrix(frame), arm_matrix(frame), atol=1e-12)
