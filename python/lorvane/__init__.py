"""lorvane: gradient-boosted decision trees with a C++ core."""

from . import _lorvane
from ._exceptions import IncompatibleModelError, InvalidDataError, LorvaneError, ModelFormatError
from ._lorvane import (
    Booster,
    DMatrix,
    FittedTargetEncoder,
    OnlineModel,
    OnlineParams,
    OrderedTargetEncoder,
    Params,
    cv,
    forward_chaining,
    k_fold,
    purged_forward,
    train,
)

__version__ = "0.2.3"

__all__ = [
    "Booster",
    "DMatrix",
    "FittedTargetEncoder",
    "IncompatibleModelError",
    "InvalidDataError",
    "LorvaneError",
    "ModelFormatError",
    "OnlineModel",
    "OnlineParams",
    "OrderedTargetEncoder",
    "Params",
    "cv",
    "forward_chaining",
    "k_fold",
    "purged_forward",
    "train",
]
