"""The package's exceptions."""


class TolvaneError(Exception):
    """The library refused or failed; `code` is its result code (None when
    the library itself could not be had)."""

    def __init__(self, message, code=None):
        super().__init__(message)
        self.code = code


class FormatError(ValueError):
    """A file is not what its reader reads: the message says where and why,
    `reason` only why."""

    def __init__(self, message, reason=None):
        super().__init__(message)
        self.reason = message if reason is None else reason
