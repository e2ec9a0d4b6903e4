"""Checks and repairs: the library's check functions over a table's files.

The engine walks a data file, its memo file and each index and reports every
problem it finds through a callback; this module calls those functions on
named files and gathers the reports into a list of ``Problem`` tuples. The
repairs report each change they make the same way.

The check and repair functions open the files themselves (a check reads
them, denying writers; a repair denies everyone), so the caller must not
hold them open for writing meanwhile: ``Table.check`` and ``Table.repair``
close the table's files around these calls.
"""

import ctypes
import os
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import _lib
from .errors import error_for

_byref = ctypes.byref
_u32 = ctypes.c_uint32

# KesCheckProblem.kind -> the name a Problem carries.
KINDS = {
    1: "data_header",
    2: "data_field",
    3: "data_size",
    4: "data_end",
    5: "unfinished",
    6: "data_record",
    10: "memo_header",
    11: "memo_chain",
    12: "memo_value",
    13: "memo_shared",
    20: "index_header",
    21: "index_tree",
    22: "index_missing",
    23: "index_extra",
    24: "index_wrong",
    40: "repaired",
}

# KesCheckProblem.where -> what Problem.location counts.
WHERES = {0: "file", 1: "offset", 2: "field", 3: "record", 4: "block", 5: "node"}


class _CheckProblem(ctypes.Structure):
    _fields_ = [
        ("kind", _u32),
        ("code", _u32),
        ("fileName", ctypes.c_char_p),
        ("where", _u32),
        ("location", _u32),
        ("message", ctypes.c_char_p),
    ]


_CheckHook = ctypes.CFUNCTYPE(_u32, ctypes.c_void_p, ctypes.POINTER(_CheckProblem))

_PROTOTYPES = {
    "KesCheckDataFile": [ctypes.c_char_p, _CheckHook, ctypes.c_void_p, ctypes.POINTER(_u32),
                         ctypes.c_void_p],
    "KesCheckMemoFile": [ctypes.c_char_p, _CheckHook, ctypes.c_void_p, ctypes.POINTER(_u32),
                         ctypes.c_void_p],
    "KesCheckIx4File": [ctypes.c_char_p, ctypes.c_char_p, _u32, _CheckHook, ctypes.c_void_p,
                        ctypes.POINTER(_u32), ctypes.c_void_p],
    "KesRepairDataFile": [ctypes.c_char_p, _CheckHook, ctypes.c_void_p, ctypes.POINTER(_u32),
                          ctypes.c_void_p],
    "KesRepairIx4File": [ctypes.c_char_p, ctypes.c_char_p, _u32, _u32, ctypes.c_void_p,
                         _CheckHook, ctypes.c_void_p, ctypes.c_void_p],
}


class Problem(NamedTuple):
    """One finding of a check, or one change a repair made.

    ``kind``: what it concerns ("data_size", "memo_value", "index_missing",
    ... ; "repaired" for a change a repair made); ``code``: the library's
    return code that names the fault, 0 when none does; ``file``: the path
    of the file concerned; ``where`` and ``location``: what the number
    counts ("file", "offset", "field", "record", "block", "node") and the
    number; ``message``: one sentence from the library.
    """

    kind: str
    code: int
    file: Optional[str]
    where: str
    location: int
    message: str

    @property
    def code_name(self) -> Optional[str]:
        """The name of ``code`` ("DBE_KEY_EXISTS"), or None."""
        if not self.code:
            return None
        raw = _lib.library().KesErrorName(self.code)
        return raw.decode("ascii", "replace") if raw else None

    def __str__(self) -> str:
        text = "%s: %s" % (self.file, self.message)
        name = self.code_name
        if name:
            text += " [%s]" % name
        return text


def _functions() -> Dict[str, Any]:
    lib = _lib.library()
    out = {}
    for name, argtypes in _PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = _u32
        fn.argtypes = argtypes
        out[name] = fn
    return out


class _Gatherer:
    """The callback the library reports to, and the list it fills. An
    exception inside the callback stops the library's walk and is raised
    again once the call has returned."""

    def __init__(self) -> None:
        self.found: List[Problem] = []
        self.failure: Optional[BaseException] = None
        # Kept as an attribute so that the C function pointer lives as long
        # as the call that uses it.
        self.hook = _CheckHook(self._report)

    def _report(self, _context: Any, problem: Any) -> int:
        try:
            p = problem.contents
            self.found.append(Problem(
                KINDS.get(p.kind, "kind_%d" % p.kind),
                p.code,
                os.fsdecode(p.fileName) if p.fileName else None,
                WHERES.get(p.where, "where_%d" % p.where),
                p.location,
                (p.message or b"").decode("utf-8", "replace"),
            ))
            return 0
        except BaseException as e:  # never let an exception cross into C
            self.failure = e
            return 1

    def run(self, call: Callable[[Any], Any], path: str, operation: str,
            allowed: Sequence[int] = (0,)) -> int:
        rc = int(call(self.hook))
        if self.failure is not None:
            raise self.failure
        if rc not in allowed:
            error = error_for(rc, path, operation)
            error.problems = list(self.found)
            raise error
        return rc


def check_files(data_path: str, indexes: List[Tuple[str, int]]) -> List[Problem]:
    """The problems in a data file, its memo file and the given indexes
    (``(path, record filter)`` pairs). None of them may be open for writing.
    A check that cannot run to the end raises ``kesdb.Error`` whose
    ``problems`` attribute holds what was found until then."""
    fns = _functions()
    data = os.fsencode(data_path)
    g = _Gatherer()
    allowed = (0, _lib.code("DBE_CHECK_FAILED"))
    g.run(lambda hook: fns["KesCheckDataFile"](data, hook, None, None, None),
          data_path, "check", allowed)
    g.run(lambda hook: fns["KesCheckMemoFile"](data, hook, None, None, None),
          data_path, "check memo file", allowed)
    for path, record_filter in indexes:
        name = os.fsencode(path)
        g.run(lambda hook: fns["KesCheckIx4File"](data, name, record_filter, hook, None, None,
                                                  None),
              path, "check index", allowed)
    return g.found


def repair_files(data_path: str, indexes: List[Tuple[str, int]]) -> List[Problem]:
    """Repair a data file's header from the records present, then rebuild
    the given indexes (``(path, record filter)`` pairs) from it. Gives the
    changes made. The repair takes the files' locks itself, so other
    programs may keep them open (not denying writes) meanwhile."""
    fns = _functions()
    data = os.fsencode(data_path)
    g = _Gatherer()
    g.run(lambda hook: fns["KesRepairDataFile"](data, hook, None, None, None),
          data_path, "repair")
    for path, record_filter in indexes:
        name = os.fsencode(path)
        g.run(lambda hook: fns["KesRepairIx4File"](data, name, record_filter, 0, None, hook,
                                                   None, None),
              path, "rebuild index")
    return g.found
