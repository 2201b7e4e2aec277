"""lorvane: gradient-boosted decision trees with a C++ core."""

from . import _lorvane
from ._exceptions import IncompatibleModelError, InvalidDataError, LorvaneError, ModelFormatError
from ._lorvane import DMatrix, FittedTargetEncoder, OrderedTargetEncoder, Params

__version__ = "0.2.3"

__all__ = [
    "DMatrix",
    "FittedTargetEncoder",
    "IncompatibleModelError",
    "InvalidDataError",
    "LorvaneError",
    "ModelFormatError",
    "OrderedTargetEncoder",
    "Params",
]
