"""The shared library and the C structures that cross its interface.

This module finds and loads ``libkesdb32`` and declares, with ``ctypes``, the
control blocks, the header images and the ``Kes*`` functions the package
calls. It knows nothing about Python values; ``_fields`` turns record bytes
into values and back, and ``table`` drives the engine.

The library is looked for, in this order, at the path in the environment
variable ``KESDB32_LIBRARY``, next to this package (a copy of
``libkesdb32.so`` placed in the package folder), and through the system's
loader path. It is loaded on first use, so that ``import kesdb`` works on a
machine without it; the first call that needs it raises
``LibraryNotFoundError`` naming every place that was tried.
"""

import ctypes
import ctypes.util
import os
import threading
import warnings
from typing import Any, Dict, List, Optional, Tuple, Type

ENV_VARIABLE = "KESDB32_LIBRARY"
_NAMES = ("libkesdb32.so", "libkesdb32.so.3")

u8 = ctypes.c_uint8
u16 = ctypes.c_uint16
u32 = ctypes.c_uint32
i32 = ctypes.c_int32
vp = ctypes.c_void_p
cp = ctypes.c_char_p
P = ctypes.POINTER


class LibraryNotFoundError(ImportError):
    """libkesdb32 could be loaded from none of the places the package looks."""


# --------------------------------------------------------------------------
# Constants of the C header the package uses.
# --------------------------------------------------------------------------

DATA_HEADER_DIRTY = 0x01
DATA_READ_ONLY = 0x80
DATA_HAS_MEMO = 0x88
MEMO_ADD_DATA = 0
INDEX_HEADER_DIRTY = 0x0001
INDEX_RESEEK = 0x0010
INDEX_READ_ONLY = 0x0080
KEYTYPE_TYPED = 9
KEYFLAG_RECNO_ORDER = 0x10000
LOCK_SHARED = 0x01
IX4_INFO_SIZE = 44
IX4_MAX_KEY_LENGTH = 196
KES_WAIT_FOREVER = 0xFFFFFFFF

# Open modes (KesOpenFile's 16-bit form): read-only or read-write, others
# may read and write too, so that several processes share the files.
OPEN_READ_SHARED = 0x40
OPEN_READ_WRITE_SHARED = 0x42


# --------------------------------------------------------------------------
# Structures. Each mirrors the C header exactly; the checks at the end of
# this module compare the offsets that matter with the header's layout.
# --------------------------------------------------------------------------


class FileOptions(ctypes.Structure):
    _fields_ = [("optionsReserved", u32), ("optionFlags", u32)]


class DataHeader(ctypes.Structure):
    _fields_ = [
        ("version", u8),
        ("updateYear", u8),
        ("updateMonth", u8),
        ("updateDay", u8),
        ("recordCount", u32),
        ("headerLength", u16),
        ("recordLength", u16),
        ("reserved12", u8 * 2),
        ("updateFlags", u8),
        ("reserved15", u8 * 17),
    ]


class FieldDescriptor(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char * 11),
        ("type", u8),
        ("offset", u32),
        ("length", u8),
        ("decimals", u8),
        ("charLength", u16),
        ("reserved", u8 * 12),
    ]


class MemoHeader(ctypes.Structure):
    _fields_ = [
        ("memoNextBlock", u32),
        ("memoReserved4", u32),
        ("memoBaseName", ctypes.c_char * 8),
        ("memoReserved16", u32),
        ("memoBlockSize", u32),
    ]


class KeyComponent(ctypes.Structure):
    _fields_ = [
        ("fieldType", u8),
        ("sourceLength", u8),
        ("sourceOffset", u16),
        ("componentFlags", u16),
    ]


class Ix4Header(ctypes.Structure):
    _fields_ = [
        ("signature", u32),
        ("nodeSize", u32),
        ("rootNode", u32),
        ("keyCount", u32),
        ("freeList", u32),
        ("nextNode", u32),
        ("keyLength", u32),
        ("maxKeysPerNode", u32),
        ("codePage", u32),
        ("countryCode", u32),
        ("keyFlags", u32),
        ("keyComponentCount", u32),
        ("keyComponents", KeyComponent * 16),
        ("updateDay", u8),
        ("updateMonth", u8),
        ("updateYear", u16),
        ("updateCount", u32),
        ("stateFlags", u8),
        ("reserved099", u8 * (0x180 - 0x099)),
        ("keyExpression", ctypes.c_char * 380),
        ("collateTableSize", u32),
        ("collateTable", u8 * 256),
    ]


RecordHook = ctypes.CFUNCTYPE(u32, u32, vp, vp, u32)
ProgressHook = ctypes.CFUNCTYPE(u32, vp, u32)

_DCB_FIELDS = [
    ("kind", u32),
    ("flags", u32),
    ("handle", u32),
    ("openMode", u32),
    ("fieldCount", u32),
    ("fileName", cp),
    ("memoHeader", MemoHeader),
    ("memoHandle", u32),
    ("memoFlags", u32),
    ("memoCacheBlock", u32),
    ("memoCacheHeader", u8 * 8),
    ("memoHeaderSize", u32),
    ("memoExtension", ctypes.c_char * 4),
    ("memoBlockSignature", u32),
    ("fileLockCount", u32),
    ("headerLockCount", u32),
    ("lockOffset", u32),
    ("progress", u32),
    ("recordHook", vp),
    ("pathLimit", u32),
    ("nameLimit", u32),
    ("extensionLimit", u32),
    ("memoryClass", u32),
    ("memoClearMode", u32),
    ("fileOptions", P(FileOptions)),
    ("header", DataHeader),
]


class DataControlBlock(ctypes.Structure):
    """The control block without its field descriptors (the C flexible
    array); ``data_control_block(n)`` makes one with room for n of them."""

    _fields_ = _DCB_FIELDS


_dcb_types: Dict[int, Type[ctypes.Structure]] = {}


def data_control_block(field_count: int) -> Any:
    """A zeroed DataControlBlock with room for ``field_count`` descriptors."""
    cls = _dcb_types.get(field_count)
    if cls is None:
        cls = type(
            "DataControlBlock%d" % field_count,
            (ctypes.Structure,),
            {"_fields_": _DCB_FIELDS + [("fields", FieldDescriptor * field_count)]},
        )
        _dcb_types[field_count] = cls
    return cls()


_ICB_FIELDS = [
    ("kind", u32),
    ("flags", u32),
    ("handle", u32),
    ("openMode", u32),
    ("dataFile", vp),
    ("fileName", cp),
    ("bufferedNode", u32),
    ("currentNode", u32),
    ("currentIndex", i32),
    ("positionState", u32),
    ("pathDepth", u32),
    ("path", (u8 * 8) * 15),
    ("workNode", vp),
    ("workFileHandle", u32),
    ("statSearches", u32),
    ("statNodeReads", u32),
    ("statNodeHits", u32),
    ("statDeletes", u32),
    ("statInserts", u32),
    ("statSplits", u32),
    ("statFreedNodes", u32),
    ("recordFilter", u32),
    ("lockCount", u32),
    ("lockBlock", u32),
    ("lockOffset", u32),
    ("reindexProgress", u32),
    ("progressHook", vp),
    ("keyTransformHook", vp),
    ("reindexSortHook", vp),
    ("sortCompareHook", vp),
    ("userCompareHook", vp),
    ("buildKeyHook", vp),
    ("parseExpHook", vp),
    ("btmHook", vp),
    ("reindexReserve", u32),
    ("reindexMaxMemory", u32),
    ("reindexMaxBuffer", u32),
    ("memoryClass", u32),
    ("reindexMemoryUsed", u32),
    ("fileOptions", P(FileOptions)),
    ("currentRecord", u32),
    ("currentKey", u8 * 196),
    ("currentKeyEnd", u8),
    ("reindexMarker", u8),
    ("header", Ix4Header),
]

_icb_types: Dict[int, Type[ctypes.Structure]] = {}


def index_control_block(node_size: int) -> Any:
    """A zeroed IndexControlBlock with room for one node of ``node_size``."""
    cls = _icb_types.get(node_size)
    if cls is None:
        cls = type(
            "IndexControlBlock%d" % node_size,
            (ctypes.Structure,),
            {"_fields_": _ICB_FIELDS + [("nodeBuffer", u8 * node_size)]},
        )
        _icb_types[node_size] = cls
    return cls()


class AccessPack(ctypes.Structure):
    pass


AccessPack._fields_ = [
    ("index", vp),
    ("keyBuffer", vp),
    ("recordBuffer", vp),
    ("recordNumber", u32),
    ("status", u32),
    ("packFlags", u32),
    ("prev", P(AccessPack)),
    ("next", P(AccessPack)),
]

# The layout the C header asserts; a mismatch here would corrupt memory, so
# it is checked once when the module loads.
assert ctypes.sizeof(DataHeader) == 32
assert ctypes.sizeof(FieldDescriptor) == 32
assert FieldDescriptor.offset.offset == 12 and FieldDescriptor.charLength.offset == 18
assert ctypes.sizeof(MemoHeader) == 24
assert ctypes.sizeof(KeyComponent) == 6
assert ctypes.sizeof(Ix4Header) == 1024
assert Ix4Header.keyExpression.offset == 0x180 and Ix4Header.collateTable.offset == 0x300
assert data_control_block(1).__class__.fields.offset == (
    DataControlBlock.header.offset + ctypes.sizeof(DataHeader)
)
_ICB1 = index_control_block(512).__class__
assert _ICB1.currentKeyEnd.offset == _ICB1.currentKey.offset + 196
assert _ICB1.nodeBuffer.offset == _ICB1.header.offset + 1024


# --------------------------------------------------------------------------
# Functions.
# --------------------------------------------------------------------------

_PROTOTYPES = {
    "KesGetVar": (ctypes.c_size_t, [i32, P(u32)]),
    "KesOpenFile": (u32, [cp, u32, P(u32), vp]),
    "KesCloseFile": (u32, [P(u32), vp]),
    "KesWriteAtFile": (u32, [u32, P(u32), cp, P(u32), vp]),
    "KesDataInfoFile": (u32, [cp, u32, vp, P(u32), vp]),
    "KesDataCreateFile": (u32, [u32, u32, vp, cp, u32, vp]),
    "KesDataOpenFile": (u32, [vp, u32]),
    "KesDataCloseFile": (u32, [vp]),
    "KesDataFlushHeader": (u32, [vp]),
    "KesDataReadHeader": (u32, [vp]),
    "KesDataCopyHeader": (u32, [vp, cp]),
    "KesDataAddRecord": (u32, [vp, vp, P(u32)]),
    "KesDataGetRecord": (u32, [vp, u32, vp]),
    "KesDataUpdateRecord": (u32, [vp, u32, vp]),
    "KesDataMarkRecord": (u32, [vp, u32, u32]),
    "KesDataSort": (u32, [cp, cp, cp, vp, vp]),
    "KesDataPack": (u32, [cp, cp, vp, vp]),
    "KesMemoCreateFile": (u32, [vp]),
    "KesMemoOpenFile": (u32, [vp]),
    "KesMemoAdd": (u32, [vp, u32, u32, cp, P(u32), u32]),
    "KesMemoGet": (u32, [vp, u32, u32, P(u32), vp]),
    "KesMemoGetSize": (u32, [vp, u32, P(u32), P(u32)]),
    "KesMemoDelete": (u32, [vp, u32]),
    "KesIx4InfoFile": (u32, [cp, u32, vp, vp]),
    "KesIx4CreateFile": (u32, [u32, u32, u32, u32, vp, cp, vp, cp, vp, u32, vp]),
    "KesIx4OpenFile": (u32, [vp, u32]),
    "KesIx4FlushHeader": (u32, [vp]),
    "KesIx4CloseFile": (u32, [vp]),
    "KesIx4ZapHeader": (u32, [vp]),
    "KesIx4KeyForRecord": (u32, [vp, vp, u32, vp]),
    "KesIx4Insert": (u32, [vp, vp, P(u32), vp, P(u32)]),
    "KesIx4Update": (u32, [vp, vp, u32, vp, P(u32)]),
    "KesIx4GetFirst": (u32, [vp, vp, P(u32), vp]),
    "KesIx4GetNext": (u32, [vp, vp, P(u32), vp]),
    "KesIx4GetPrev": (u32, [vp, vp, P(u32), vp]),
    "KesIx4GetLast": (u32, [vp, vp, P(u32), vp]),
    "KesIx4GetEqualOrGreater": (u32, [vp, vp, P(u32), vp]),
    "KesIx4GetEqualOrLesser": (u32, [vp, vp, P(u32), vp]),
    "KesIx4InsertEx": (u32, [P(AccessPack), P(u32)]),
    "KesIx4UpdateEx": (u32, [P(AccessPack), P(u32), u32]),
    "KesFuncIx4SortCmp": (i32, [vp, vp, vp, vp, u32]),
    "KesFuncIx4Reindex": (u32, [vp, cp, u32, vp, P(u32)]),
    "KesLockEx": (u32, [P(AccessPack), P(u32), u32]),
    "KesUnlockEx": (u32, [P(AccessPack), P(u32)]),
    "KesErrorName": (cp, [u32]),
    "KesErrorText": (cp, [u32]),
    "KesCodePageOfLanguage": (u32, [u32]),
    "KesLanguageOfCodePage": (u32, [u32]),
    "KesFieldWidthOfType": (u32, [u32]),
    "KesDataFieldLength": (u32, [P(FieldDescriptor)]),
}

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def _candidates() -> List[Tuple[str, Optional[str]]]:
    """(description, path or name) pairs, in the order they are tried."""
    out: List[Tuple[str, Optional[str]]] = []
    env = os.environ.get(ENV_VARIABLE)
    out.append(("$%s" % ENV_VARIABLE, env))
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _NAMES:
        out.append(("next to the package", os.path.join(here, name)))
    found = ctypes.util.find_library("kesdb32")
    for name in ((found,) if found else ()) + _NAMES:
        out.append(("the system loader path", name))
    return out


def _load() -> ctypes.CDLL:
    tried = []
    env_failure: Optional[str] = None
    for where, name in _candidates():
        if not name:
            tried.append("%s: not set" % where)
            continue
        if where != "the system loader path" and not os.path.exists(name):
            tried.append("%s: %s does not exist" % (where, name))
            if where.startswith("$"):
                env_failure = name
            continue
        try:
            lib = ctypes.CDLL(name)
        except OSError as e:
            tried.append("%s: %s" % (where, e))
            if where.startswith("$"):
                env_failure = name
            continue
        if env_failure is not None:
            warnings.warn(
                "%s names %s, which could not be loaded; using %s instead"
                % (ENV_VARIABLE, env_failure, getattr(lib, "_name", name)),
                RuntimeWarning,
                stacklevel=4,
            )
        return lib
    raise LibraryNotFoundError(
        "libkesdb32 was not found. The kesdb package looks for it (1) at the path in the "
        "environment variable %s, (2) next to the package, in %s, and (3) on the system "
        "loader path (ldconfig, LD_LIBRARY_PATH). Tried:\n  %s"
        % (ENV_VARIABLE, os.path.dirname(os.path.abspath(__file__)), "\n  ".join(tried))
    )


def library() -> Any:
    """The loaded library, its functions typed; loaded on the first call.
    A library without one of the functions the package calls is refused:
    it is older than this package."""
    global _lib
    if _lib is None:
        with _lock:
            if _lib is None:
                lib = _load()
                missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
                if missing:
                    raise LibraryNotFoundError(
                        "%s lacks %s: it is older than this kesdb package"
                        % (getattr(lib, "_name", "libkesdb32"), ", ".join(missing)))
                for name, (restype, argtypes) in _PROTOTYPES.items():
                    fn = getattr(lib, name)
                    fn.restype = restype
                    fn.argtypes = argtypes
                _lib = lib
    return _lib


# Every return code lies below this: the system's in OS/2 numbering, the
# engine's own from 8000 to 8999.
_CODES_BELOW = 10000
_codes: Optional[Dict[str, int]] = None


def _code_table() -> Dict[str, int]:
    """The library's return codes by name, read once from its code table
    (KES_RETURN_CODE_TABLE, through KesErrorName): the package restates none
    of them. System codes go by their system names ("ERROR_FILE_EXISTS")."""
    global _codes
    if _codes is None:
        lib = library()
        unknown = lib.KesErrorName(_CODES_BELOW)
        table = {}
        for code in range(_CODES_BELOW):
            name = lib.KesErrorName(code)
            if name and name != unknown:
                table[name.decode("ascii")] = code
        _codes = table
    return _codes


def code(name: str) -> int:
    """The value of the return code called ``name`` in the library's table."""
    return _code_table()[name]


class _Codes:
    """Return codes as attributes (``RC.DBE_KEY_EXISTS``), looked up in the
    library's table on first use."""

    def __getattr__(self, name: str) -> int:
        try:
            return code(name)
        except KeyError:
            raise AttributeError(name) from None


RC = _Codes()
