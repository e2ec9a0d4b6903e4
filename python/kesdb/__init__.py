"""kesdb: dBASE tables, dBASE IV memo values and IX4 indexes from Python.

A thin layer over the kesdb32 engine's C interface (``libkesdb32``), loaded
with ``ctypes``::

    import datetime, kesdb
    with kesdb.Table.create("people.dbf", [("NAME", "C", 20), ("BORN", "D"),
                                           ("NOTES", "M")]) as t:
        by_name = t.create_index("people.ix4", "UPPER(NAME)")
        t.append({"NAME": "Ada", "BORN": datetime.date(1815, 12, 10)})
        for record in by_name:
            print(record.recno, record["NAME"])

A table is a sequence of its records (``t[0]`` is the first, ``t[-1]`` the
last); ``t.record(recno)`` takes the file's record numbers, from 1.
``kesdb.read_dataframe`` and ``Table.to_dataframe`` / ``from_dataframe``
speak pandas, which is imported only when they are used.

The library is found through the environment variable ``KESDB32_LIBRARY``,
then next to this package, then on the system loader path.
"""

from ._check import Problem
from ._fields import Field
from ._lib import ENV_VARIABLE, LibraryNotFoundError
from ._pandas import read_dataframe
from .errors import (
    AlreadyExistsError,
    CorruptError,
    DuplicateKeyError,
    Error,
    FileMissingError,
    LockError,
    LockTimeoutError,
    NotAFileError,
    ReadOnlyError,
    UnfinishedUpdateWarning,
    UnsupportedMemoError,
)
from .table import Index, Record, Table

__version__ = "3.1.0"

__all__ = [
    "AlreadyExistsError",
    "CorruptError",
    "DuplicateKeyError",
    "ENV_VARIABLE",
    "Error",
    "Field",
    "FileMissingError",
    "Index",
    "LibraryNotFoundError",
    "LockError",
    "LockTimeoutError",
    "NotAFileError",
    "Problem",
    "ReadOnlyError",
    "Record",
    "Table",
    "UnfinishedUpdateWarning",
    "UnsupportedMemoError",
    "read_dataframe",
]
