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
import functools
from typing import Dict, Optional, Sequence, Tuple, Type

from . import _lib

# Return codes by the condition a caller handles, by the names of the
# library's code table (their values are read from it, see _lib.code).
_LOCK_NAMES = (
    "ERROR_SHARING_VIOLATION", "ERROR_LOCK_VIOLATION", "DBE_FILE_LOCKED", "DBE_LOCK_BLOCKED",
    "DBE_LOCK_MODE_CONFLICT", "DBE_LOCK_MODE_SAME", "DBE_NOT_LOCKED",
)
# Codes that say a file's bytes are not what its format allows.
_CORRUPT_NAMES = (
    "DBE_HEADER_UNFLUSHED", "DBE_READ_NODE_ZERO", "DBE_WRITE_NODE_ZERO", "DBE_BAD_POSITION",
    "DBE_NO_ROOT", "DBE_BAD_NODE_COUNT", "DBE_BAD_FREE_NODE", "DBE_RECORD_NUMBER_ZERO",
    "DBE_BAD_SIGNATURE", "DBE_BAD_KEY_LENGTH", "DBE_KEY_BEYOND_RECORD", "DBE_BAD_NODE_SIZE",
    "DBE_BAD_FIELD_COUNT", "DBE_BAD_RECORD_LENGTH", "DBE_BAD_FIELD_LENGTH", "DBE_NOT_MEMO_BLOCK",
    "DBE_BLOCK_ZERO", "DBE_FREE_CHAIN_BROKEN", "DBE_BAD_MEMO_SIZE", "DBE_CHECK_FAILED",
)
_POSIX_ERRNO_OF_NAME = {
    "ERROR_FILE_NOT_FOUND": _errno.ENOENT,
    "ERROR_PATH_NOT_FOUND": _errno.ENOENT,
    "ERROR_ACCESS_DENIED": _errno.EACCES,
    "DBE_READ_ONLY": _errno.EROFS,
    "ERROR_SHARING_VIOLATION": _errno.EBUSY,
    "ERROR_LOCK_VIOLATION": _errno.EAGAIN,
    "ERROR_FILE_EXISTS": _errno.EEXIST,
    "ERROR_TIMEOUT": _errno.ETIMEDOUT,
    "ERROR_NOT_ENOUGH_MEMORY": _errno.ENOMEM,
    "ERROR_HANDLE_DISK_FULL": _errno.ENOSPC,
    "ERROR_DISK_FULL": _errno.ENOSPC,
    "ERROR_FILENAME_EXCED_RANGE": _errno.ENAMETOOLONG,
}


@functools.lru_cache(maxsize=None)
def _posix_errno() -> Dict[int, int]:
    return {_lib.code(name): number for name, number in _POSIX_ERRNO_OF_NAME.items()}


def _errno_of(code: int) -> Optional[int]:
    try:
        return _posix_errno().get(code)
    except ImportError:
        return None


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
        self.errno = _errno_of(code)  # type: ignore[assignment]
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


_CLASS_OF_NAME: Dict[str, Type[Error]] = {
    "DBE_KEY_EXISTS": DuplicateKeyError,
    "ERROR_TIMEOUT": LockTimeoutError,
    "ERROR_ACCESS_DENIED": ReadOnlyError,
    "DBE_READ_ONLY": ReadOnlyError,
    "ERROR_FILE_NOT_FOUND": FileMissingError,
    "ERROR_PATH_NOT_FOUND": FileMissingError,
    "ERROR_FILE_EXISTS": AlreadyExistsError,
}
for _name in _LOCK_NAMES:
    _CLASS_OF_NAME[_name] = LockError
for _name in _CORRUPT_NAMES:
    _CLASS_OF_NAME[_name] = CorruptError


@functools.lru_cache(maxsize=None)
def _class_of_code() -> Dict[int, Type[Error]]:
    return {_lib.code(name): cls for name, cls in _CLASS_OF_NAME.items()}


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
    try:
        cls = _class_of_code().get(code, Error)
    except ImportError:
        cls = Error
    return cls(code, file, operation, detail)


def check(code: int, file: Optional[str] = None, operation: Optional[str] = None) -> None:
    """Raise the exception for ``code`` unless it is 0."""
    if code:
        raise error_for(code, file, operation)
