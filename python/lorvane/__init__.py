"""lorvane: gradient-boosted decision trees with a C++ core."""

from . import _lorvane
from ._exceptions import IncompatibleModelError, InvalidDataError, LorvaneError, ModelFormatError

__version__ = "0.2.3"

__all__ = [
    "IncompatibleModelError",
    "InvalidDataError",
    "LorvaneError",
    "ModelFormatError",
]
