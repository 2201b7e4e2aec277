"""lorvane: gradient-boosted decision trees with a C++ core."""

from . import _lorvane
from ._exceptions import IncompatibleModelError, InvalidDataError, LorvaneError, ModelFormatError
from ._lorvane import BoulevardInference, honest_refit
from ._lorvane import Booster, CompactModel, DMatrix, FittedTargetEncoder, OrderedTargetEncoder, Params, train
from ._lorvane import ConformalizedQuantile, Distributions, SplitConformal
from ._lorvane import GpuModel
from ._lorvane import DiffusionModel, DiffusionParams, samples_crps, samples_mean, samples_quantiles

__version__ = "0.2.3"

__all__ = [
    "Booster",
    "BoulevardInference",
    "CompactModel",
    "ConformalizedQuantile",
    "DMatrix",
    "DiffusionModel",
    "DiffusionParams",
    "Distributions",
    "FittedTargetEncoder",
    "GpuModel",
    "IncompatibleModelError",
    "InvalidDataError",
    "LorvaneError",
    "ModelFormatError",
    "OrderedTargetEncoder",
    "Params",
    "SplitConformal",
    "honest_refit",
    "samples_crps",
    "samples_mean",
    "samples_quantiles",
    "train",
]
