"""lorvane: gradient-boosted decision trees with a C++ core."""

from . import _lorvane
from ._exceptions import IncompatibleModelError, InvalidDataError, LorvaneError, ModelFormatError
from ._lorvane import Booster, DMatrix, FittedTargetEncoder, OrderedTargetEncoder, Params, train
from ._lorvane import DiffusionModel, DiffusionParams, samples_crps, samples_mean, samples_quantiles
from ._lorvane import ForestModel, ForestParams

__version__ = "0.2.3"

__all__ = [
    "Booster",
    "DiffusionModel",
    "DiffusionParams",
    "DMatrix",
    "FittedTargetEncoder",
    "ForestModel",
    "ForestParams",
    "IncompatibleModelError",
    "InvalidDataError",
    "LorvaneError",
    "ModelFormatError",
    "OrderedTargetEncoder",
    "Params",
    "samples_crps",
    "samples_mean",
    "samples_quantiles",
    "train",
]
