import pathlib
import subprocess
import sys

import numpy as np
import pytest

import tolmcaf

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"


def run(script, *args, cwd):
    return subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)], cwd=cwd,
                          check=True, capture_output=True, text=True).stdout


def test_record_and_read(tmp_path):
    out = run("record_and_read.py", tmp_path / "points.caf", cwd=tmp_path)
    assert "first point at frame 1.5 is [1.5 0.  0. ]" in out
    with tolmcaf.open(tmp_path / "points.caf") as cache:
        np.testing.assert_array_equal(cache.times, [1, 2, 3])


def test_plot_point_path(demo_file, tmp_path):
    pytest.importorskip("matplotlib")
    image = tmp_path / "path.png"
    run("plot_point_path.py", demo_file, "|scene|arm|hand", 6, image, "quadratic", cwd=tmp_path)
    assert image.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


SPECIAL = {"__init__", "__len__", "__getitem__", "__iter__", "__enter__", "__exit__", "__repr__"}


def undocumented(name, member):
    doc = getattr(member, "__doc__", None) or ""
    if callable(member) and not isinstance(member, type):
        # Functions of the module start their doc with the signature line(s).
        doc = "\n".join(line for line in doc.splitlines()
                        if not line.startswith((name + "(", "Overloaded function", "1. ",
                                                "2. ")))
    return not doc.strip()


def test_every_public_name_has_a_docstring():
    missing = []
    for name, item in vars(tolmcaf).items():
        if name.startswith("_"):
            continue
        if undocumented(name, item):
            missing.append(name)
        if isinstance(item, type) and not issubclass(item, BaseException):
            for attr, member in vars(item).items():
                if (not attr.startswith("_") or attr in SPECIAL) and undocumented(attr, member):
                    missing.append(f"{name}.{attr}")
    assert missing == []


def stub_names():
    """Names the stub declares: module level, and per class."""
    import ast
    tree = ast.parse((pathlib.Path(__file__).resolve().parents[1] / "tolmcaf.pyi").read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        if isinstance(node, ast.ClassDef):
            names.update(f"{node.name}.{item.name}" for item in node.body
                         if isinstance(item, ast.FunctionDef))
    return names


def module_names():
    names = set()
    for name, item in vars(tolmcaf).items():
        if name.startswith("_"):
            continue
        names.add(name)
        if isinstance(item, type) and not issubclass(item, BaseException):
            names.update(f"{name}.{attr}" for attr, member in vars(item).items()
                         if not attr.startswith("_")
                         or (attr in SPECIAL - {"__repr__"} and not is_placeholder(member)))
    return names


def is_placeholder(member):
    """The __init__ the binding gives a class that Python code cannot construct."""
    return type(member).__name__ == "wrapper_descriptor"


def test_the_stub_declares_what_the_module_has():
    assert stub_names() == module_names()
