"""lorvane: gradient-boosted decision trees with a C++ core."""

from . import _lorvane
from ._exceptions import IncompatibleModelError, InvalidDataError, LorvaneError, ModelFormatError
from ._lorvane import Booster, DMatrix, FittedTargetEncoder, OrderedTargetEncoder, Params, train
from ._lorvane import ConformalizedQuantile, Distributions, SplitConformal

__version__ = "0.2.3"

__all__ = [
    "Booster",
    "ConformalizedQuantile",
    "DMatrix",
    "Distributions",
    "FittedTargetEncoder",
    "IncompatibleModelError",
    "InvalidDataError",
    "LorvaneError",
    "ModelFormatError",
    "OrderedTargetEncoder",
    "Params",
    "SplitConformal",
    "train",
]
