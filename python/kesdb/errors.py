"""Exceptions: every failure the library reports becomes a ``kesdb.Error``.

``Error`` is an ``OSError``: its ``code`` is the library's return code, its
``name`` and ``text`` the code's name and message as the library gives them
(``KesErrorName`` / ``KesErrorText``), its ``filename`` (also ``file``) the
path the failing call was about, and ``errno`` the POSIX number of the same
condition where there is one. The classes below also derive from the
built-in exception a Python program already catches for that condition, so
``except FileNotFoundError`` or ``except ValueError`` see a missing table or
a duplicate key without knowing this package.

Values that do not fit their field are ``ValueError`` and values of the
wrong type ``TypeError``, raised before the library is called.
"""

import errno as _errno
from typing import Dict, Optional, Sequence, Tuple, Type

from . import _lib

# Return codes of the C header, by the condition a caller handles.
_FILE_NOT_FOUND = 2
_PATH_NOT_FOUND = 3
_ACCESS_DENIED = 5
_SHARING_VIOLATION = 32
_LOCK_VIOLATION = 33
_FILE_EXISTS = 80
_TIMEOUT = 640
_READ_ONLY = 8317
_NOT_LOCKED = 8404
_KEY_EXISTS = 8502

_LOCK_CODES = {_SHARING_VIOLATION, _LOCK_VIOLATION, 8405, 8406, 8407, 8408, _NOT_LOCKED}
# Codes that say a file's bytes are not what its format allows.
_CORRUPT_CODES = {
    8307, 8508, 8509, 8510, 8511, 8512, 8513, 8514, 8522, 8523, 8524, 8534,
    8605, 8606, 8611, 8704, 8706, 8708, 8709, 8900,
}
_POSIX_ERRNO = {
    _FILE_NOT_FOUND: _errno.ENOENT,
    _PATH_NOT_FOUND: _errno.ENOENT,
    _ACCESS_DENIED: _errno.EACCES,
    _READ_ONLY: _errno.EROFS,
    _SHARING_VIOLATION: _errno.EBUSY,
    _LOCK_VIOLATION: _errno.EAGAIN,
    _FILE_EXISTS: _errno.EEXIST,
    _TIMEOUT: _errno.ETIMEDOUT,
    8: _errno.ENOMEM,
    39: _errno.ENOSPC,
    112: _errno.ENOSPC,
    206: _errno.ENAMETOOLONG,
}


class Error(OSError):
    """A call into libkesdb32 failed.

    Attributes: ``code`` (the return code), ``name`` and ``text`` (from the
    library), ``filename`` and ``file`` (the path concerned, or ``None``),
    ``errno`` (the matching POSIX number, or ``None``) and ``operation``
    (what the package was doing). An error of ``Table.check`` or
    ``Table.repair`` also carries in ``problems`` what the check or repair
    reported before it stopped.
    """

    problems: Sequence[object] = ()

    def __init__(self, code: int, file: Optional[str] = None, operation: Optional[str] = None,
                 detail: Optional[str] = None) -> None:
        name, text = _describe(code)
        parts = []
        if operation:
            parts.append(operation)
        if file:
            parts.append(str(file))
        what = ("%s: " % ", ".join(parts)) if parts else ""
        label = "error %d" % code
        if name:
            label += " (%s)" % name
        if text:
            label += ": %s" % text
        if detail:
            label += " [%s]" % detail
        super().__init__(what + label)
        self.code = code
        self.name = name
        self.text = text
        self.file = file
        self.operation = operation
        self.errno = _POSIX_ERRNO.get(code)  # type: ignore[assignment]
        self.strerror = text  # type: ignore[assignment]
        self.filename = file

    def __str__(self) -> str:
        # OSError's own form is "[Errno n] strerror: filename", which would
        # hide the engine's code and the operation.
        return str(self.args[0]) if self.args else ""

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (_rebuild, (type(self), self.code, self.file, self.operation, str(self)))


def _rebuild(cls: Type[Error], code: int, file: Optional[str], operation: Optional[str],
             message: str) -> Error:
    error = cls(code, file, operation)
    error.args = (message,)
    return error


class DuplicateKeyError(Error, ValueError):
    """An index without duplicates already holds the key."""


class LockError(Error):
    """A lock could not be taken or released (sharing or lock violation,
    or a lock in the wrong state)."""


class LockTimeoutError(LockError, TimeoutError):
    """A lock was not granted within the time allowed (the library reports
    a lock still held elsewhere at the end of the wait as a lock
    violation; a wait that ran out is a timeout whatever the code)."""

    def __init__(self, code: int, file: Optional[str] = None, operation: Optional[str] = None,
                 detail: Optional[str] = None) -> None:
        super().__init__(code, file, operation, detail)
        self.errno = _errno.ETIMEDOUT


class ReadOnlyError(Error, PermissionError):
    """A change was asked of a file opened for reading, or the system
    refused access to the file."""


class FileMissingError(Error, FileNotFoundError):
    """The file or its folder does not exist."""


class AlreadyExistsError(Error, FileExistsError):
    """The file to be created exists already."""


class CorruptError(Error):
    """A file's contents break its format: the table, memo file or index
    needs ``Table.check`` and, where it can mend it, ``Table.repair``."""


class NotAFileError(Error, IsADirectoryError):
    """A table or index path names a folder."""


class UnsupportedMemoError(Error):
    """The table's memo file is of a format the library does not read
    (dBASE III or FoxPro); open it with ``memo=False`` to read the other
    fields."""


class UnfinishedUpdateWarning(UserWarning):
    """A file was opened whose header says an earlier update was left
    unfinished; its contents may not be complete."""


_CLASS_OF_CODE: Dict[int, Type[Error]] = {
    _KEY_EXISTS: DuplicateKeyError,
    _TIMEOUT: LockTimeoutError,
    _ACCESS_DENIED: ReadOnlyError,
    _READ_ONLY: ReadOnlyError,
    _FILE_NOT_FOUND: FileMissingError,
    _PATH_NOT_FOUND: FileMissingError,
    _FILE_EXISTS: AlreadyExistsError,
}
for _code in _LOCK_CODES:
    _CLASS_OF_CODE[_code] = LockError
for _code in _CORRUPT_CODES:
    _CLASS_OF_CODE[_code] = CorruptError


def _describe(code: int) -> Tuple[Optional[str], Optional[str]]:
    try:
        lib = _lib.library()
    except ImportError:
        return None, None
    raw_name = lib.KesErrorName(code)
    raw_text = lib.KesErrorText(code)
    name = raw_name.decode("ascii", "replace") if raw_name else None
    text = raw_text.decode("utf-8", "replace") if raw_text else None
    return name, text


def error_for(code: int, file: Optional[str] = None, operation: Optional[str] = None,
              detail: Optional[str] = None) -> Error:
    """The exception for return code ``code``."""
    return _CLASS_OF_CODE.get(code, Error)(code, file, operation, detail)


def check(code: int, file: Optional[str] = None, operation: Optional[str] = None) -> None:
    """Raise the exception for ``code`` unless it is 0."""
    if code:
        raise error_for(code, file, operation)
