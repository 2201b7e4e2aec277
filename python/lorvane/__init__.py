"""lorvane: gradient-boosted decision trees with a C++ core."""

from . import _lorvane
from ._exceptions import IncompatibleModelError, InvalidDataError, LorvaneError, ModelFormatError
from ._lorvane import BoulevardInference, honest_refit
from ._lorvane import Booster, CompactModel, DMatrix, FittedTargetEncoder, OrderedTargetEncoder, Params, train
from ._lorvane import ConformalizedQuantile, Distributions, SplitConformal
from ._lorvane import GpuModel
from ._lorvane import DiffusionModel, DiffusionParams, samples_crps, samples_mean, samples_quantiles
from ._lorvane import OnlineModel, OnlineParams, cv, forward_chaining, k_fold, purged_forward, train_with_budget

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
    "OnlineModel",
    "OnlineParams",
    "OrderedTargetEncoder",
    "Params",
    "SplitConformal",
    "cv",
    "forward_chaining",
    "honest_refit",
    "k_fold",
    "purged_forward",
    "samples_crps",
    "samples_mean",
    "samples_quantiles",
    "train",
    "train_with_budget",
]
