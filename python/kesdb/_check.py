"""Table.check: the library's check functions over a table's files.

The engine walks a data file, its memo file and each index and reports every
problem it finds through a callback; this module calls those functions on
the files of an open table and gathers the reports into a list of strings.
"""

from . import _lib


def check_table(table):
    raise NotImplementedError("this libkesdb32 has no check functions")
