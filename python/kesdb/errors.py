"""Exceptions: every failure the library reports becomes a ``kesdb.Error``.

An ``Error`` carries the library's return code, the code's name and text as
the library itself gives them (``KesErrorName`` / ``KesErrorText``; a library
without those functions leaves both ``None`` and the message shows the bare
number), and the file the failing call was about. Subclasses group the codes
a program is likely to handle on its own: a key that is already present, a
lock that could not be had, a change to a file opened for reading.
Values that do not fit their field are ``ValueError``, raised before the
library is called.
"""

from . import _lib

# Return codes the subclasses below stand for.
_DUPLICATE_KEY = {8502}
_LOCK = {32, 33, 640, 8404, 8405, 8406, 8407, 8408}
_READ_ONLY = {5, 8317}
_MISSING = {2, 3}


class Error(Exception):
    """A call into libkesdb32 failed.

    Attributes: ``code`` (the return code), ``name`` and ``text`` (from the
    library, or ``None``), ``file`` (the path concerned, or ``None``) and
    ``operation`` (what the package was doing). An error of
    ``Table.check`` or ``Table.repair`` also carries in ``problems`` what
    the check or repair reported before it stopped.
    """

    problems = ()

    def __init__(self, code, file=None, operation=None, detail=None):
        self.code = code
        self.file = file
        self.operation = operation
        self.name, self.text = _describe(code)
        parts = []
        if operation:
            parts.append(operation)
        if file:
            parts.append(str(file))
        what = ("%s: " % ", ".join(parts)) if parts else ""
        label = "error %d" % code
        if self.name:
            label += " (%s)" % self.name
        if self.text:
            label += ": %s" % self.text
        if detail:
            label += " [%s]" % detail
        super().__init__(what + label)


class DuplicateKeyError(Error):
    """An index without duplicates already holds the key (8502)."""


class LockError(Error):
    """A lock could not be taken or released (sharing or lock violation,
    timeout, or a lock in the wrong state)."""


class ReadOnlyError(Error):
    """A change was asked of a file opened for reading."""


class FileMissingError(Error):
    """The file or its folder does not exist."""


class UnfinishedUpdateWarning(UserWarning):
    """A file was opened whose header says an earlier update was left
    unfinished; its contents may not be complete."""


def _describe(code):
    try:
        lib = _lib.library()
    except ImportError:
        return None, None
    name = text = None
    if hasattr(lib, "KesErrorName"):
        raw = lib.KesErrorName(code)
        name = raw.decode("ascii", "replace") if raw else None
    if hasattr(lib, "KesErrorText"):
        raw = lib.KesErrorText(code)
        text = raw.decode("utf-8", "replace") if raw else None
    return name, text


def error_for(code, file=None, operation=None, detail=None):
    """The exception for return code ``code``."""
    if code in _DUPLICATE_KEY:
        cls = DuplicateKeyError
    elif code in _LOCK:
        cls = LockError
    elif code in _READ_ONLY:
        cls = ReadOnlyError
    elif code in _MISSING:
        cls = FileMissingError
    else:
        cls = Error
    return cls(code, file, operation, detail)


def check(code, file=None, operation=None):
    """Raise the exception for ``code`` unless it is 0."""
    if code:
        raise error_for(code, file, operation)
