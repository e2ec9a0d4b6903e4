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

The library is found through the environment variable ``KESDB32_LIBRARY``,
then next to this package, then on the system loader path.
"""

from ._check import Problem
from ._fields import Field
from ._lib import ENV_VARIABLE, LibraryNotFoundError
from .errors import (
    DuplicateKeyError,
    Error,
    FileMissingError,
    LockError,
    ReadOnlyError,
    UnfinishedUpdateWarning,
)
from .table import Index, Record, Table

__version__ = "3.0.0"

__all__ = [
    "DuplicateKeyError",
    "ENV_VARIABLE",
    "Error",
    "Field",
    "FileMissingError",
    "Index",
    "LibraryNotFoundError",
    "LockError",
    "Problem",
    "ReadOnlyError",
    "Record",
    "Table",
    "UnfinishedUpdateWarning",
]
