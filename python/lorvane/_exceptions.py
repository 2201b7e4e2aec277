"""Exception classes raised by lorvane."""


class LorvaneError(Exception):
    """Base class of every error lorvane reports."""

    def __init__(self, message):
        super().__init__(message)


class InvalidDataError(LorvaneError):
    """The data handed to lorvane is malformed or inconsistent."""


class ModelFormatError(LorvaneError):
    """Model bytes could not be decoded."""


class IncompatibleModelError(LorvaneError):
    """A model does not fit the data or settings it is used with."""


__all__ = ["LorvaneError", "InvalidDataError", "ModelFormatError", "IncompatibleModelError"]
