"""Read CAF animation caches into numpy arrays and record new ones."""
import os
from typing import Iterator, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Interp = Literal["none", "linear", "quadratic", "cubic"]
_AttributeValue = Union[npt.NDArray[np.float32], npt.NDArray[np.float64], npt.NDArray[np.int32],
                        npt.NDArray[np.int64], list[str], None]

class CafError(OSError):
    """A file could not be loaded or saved; the message holds the library's reason."""

class Node:
    """One component of the object name tree."""
    @property
    def name(self) -> str: """The path component this node stands for."""
    @property
    def index(self) -> int: """The object ending at this node, -1 for a node that only groups others."""
    @property
    def children(self) -> list["Node"]: """The child nodes, in the order of the objects."""

class Object:
    """One object of an open cache."""
    @property
    def name(self) -> str: """The object's full name."""
    @property
    def index(self) -> int: """The object's index in the cache."""
    @property
    def kind(self) -> str:
        """"transform", "mesh", "nurbscurve", "nurbssurface", "locator", "lxcoordsystem",
        "geometry" or "helperObj"."""
    @property
    def is_animated(self) -> bool: """True when the object's samples hold data of their own."""
    def positions(self, time: float, interp: _Interp = "linear") -> npt.NDArray[np.float32]:
        """The points at a time as a read-only (N, 3) float32 array, blended by interp."""
    def positions_at(self, sample: int) -> npt.NDArray[np.float32]:
        """The points stored at a sample index as a read-only (N, 3) float32 array.

        Stored float32 points are shown straight from the file's mapping, without a copy
        (reads of one sample share memory); other stored forms are copied. Either way the
        array stays valid after the cache is closed."""
    def matrix(self, time: float, interp: _Interp = "linear") -> npt.NDArray[np.float64]:
        """A transform's 4x4 matrix at a time (row vectors, translation in the last row)."""
    def topology(self, sample: int = 0) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]:
        """A mesh's face vertex counts and face vertex indices."""
    def attributes(self, time: Optional[float] = None) -> dict[str, _AttributeValue]:
        """Attributes at the last sample at or before time (the first sample for None)."""

class Cache:
    """A CAF file opened for reading."""
    def close(self) -> None: """Releases the file; arrays already returned stay valid."""
    @property
    def closed(self) -> bool: """True once close() has been called."""
    def __enter__(self) -> "Cache": """Returns the cache."""
    def __exit__(self, *args: object) -> None: """Closes the cache."""
    def __len__(self) -> int: """The number of objects."""
    @overload
    def __getitem__(self, index: int) -> Object: """The object at an index (IndexError)."""
    @overload
    def __getitem__(self, name: str) -> Object: """The object with a full name (KeyError)."""
    def __iter__(self) -> Iterator[Object]: """Iterates over the objects in index order."""
    @property
    def names(self) -> list[str]: """The objects' full names in index order."""
    @property
    def times(self) -> npt.NDArray[np.float32]: """The sample times in frames."""
    @property
    def first_time(self) -> float: """The first sample's time."""
    @property
    def last_time(self) -> float: """The last sample's time."""
    @property
    def rate(self) -> float: """Samples per frame; 0 when the samples carry their own times."""
    @property
    def application(self) -> str: """The application that wrote the file."""
    @property
    def source_file(self) -> str: """The scene the file was written from."""
    @property
    def date(self) -> int: """Seconds since the epoch when the file was written; 0 when unset."""
    @property
    def space(self) -> int: """0 for world space, 1 for object space."""
    def hierarchy(self) -> Node: """The tree of object names."""

def open(path: _Path, max_samples: int = 0) -> Cache:
    """Opens a CAF file for reading; raises CafError when it cannot be loaded."""

class Recorder:
    """Records objects over time and saves them as a CAF file."""
    def __init__(self, path: _Path, append: bool = False) -> None:
        """With append, frames are added to the existing file, in place where possible."""
    def add_points(self, name: str, time: float, positions: npt.ArrayLike) -> None:
        """Records an (N, 3) array of points for an object at a time."""
    def add_matrix(self, name: str, time: float, matrix: npt.ArrayLike) -> None:
        """Records a (4, 4) transform matrix for an object at a time."""
    def set_attribute(self, name: str, attribute: str,
                      value: Union[int, float, str, Sequence[str], npt.ArrayLike]) -> None:
        """Sets a static int, float, double or string attribute."""
    def save(self) -> None: """Writes the file; raises CafError when that fails."""
    def __enter__(self) -> "Recorder": """Returns the recorder."""
    def __exit__(self, *args: object) -> None: """Saves when the block ends without an exception."""
