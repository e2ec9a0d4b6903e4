"""Tables, their records and their indexes, over the engine's C functions.

A ``Table`` owns one open data file (and its memo file) through a
``DataControlBlock``, and every index opened on it through an
``IndexControlBlock``. Records are read with ``KesDataGetRecord`` and, with
indexes open, written with the record-and-key list functions
(``KesIx4InsertEx``/``KesIx4UpdateEx``), so that a record never reaches the
file without its keys: a key that cannot be stored undoes the whole change.
Memo values are written as new values before the record and the old values
freed only after the record is safely written, so a failed change never
leaves a record pointing at a value that was already overwritten.

The library takes no locks of its own and ctypes lets other threads run
during every call, so each table holds a re-entrant lock that every method
of the table and of its indexes takes: one table object may be shared by
threads, and separate objects run side by side. Iterators take the lock for
each step, not between them.

Field conversions live in ``_fields``; the ctypes declarations in ``_lib``;
the crash-safe replacement of a packed table's files in ``_replace``.
"""

import codecs
import ctypes
import errno
import functools
import operator
import os
import re
import threading
import warnings
import weakref
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional,
                    Sequence, Tuple, TypeVar, Union, cast, overload)

from . import _check, _fields, _lib, _replace
from .errors import (Error, LockTimeoutError, NotAFileError, UnfinishedUpdateWarning, UnsupportedMemoError,
                     check, error_for)

_byref = ctypes.byref
# The return codes the table handles itself, from the library's table; a
# lock still held elsewhere at the end of a wait is a lock violation or a
# timeout.
_RC = _lib.RC
_u32 = ctypes.c_uint32

_PACK_SHARES_RECORD = 0x01
_NODE_SIZES = (512, 1024, 1536, 2048, 2560)
_IDENTITY_TABLE = bytes(range(256))
_DELETED = b"*"

# Version bytes of tables whose memo file is not a dBASE IV one.
_DBASE3_MEMO = 0x83
_FOXPRO_VERSIONS = (0xF5, 0x30, 0x31, 0x32, 0xE5, 0xFB)

PathLike = Union[str, "os.PathLike[str]"]
_F = TypeVar("_F", bound=Callable[..., Any])


def _fs(path: PathLike) -> bytes:
    return os.fsencode(os.fspath(path))


def _locked(method: _F) -> _F:
    """Run ``method`` holding its object's lock (a table's, shared by its
    indexes)."""

    @functools.wraps(method)
    def run(self: Any, *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            return method(self, *args, **kwargs)

    return cast(_F, run)


def _record_number(recno: object) -> int:
    """A record number given by the caller, as an int (numpy integers and
    other ``__index__`` objects too); a str or a float is a TypeError."""
    if isinstance(recno, bool):
        raise TypeError("record numbers are ints, not %r" % (recno,))
    try:
        return operator.index(recno)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("record numbers are ints, not %s %r"
                        % (type(recno).__name__, recno)) from None


class Record(Dict[str, Any]):
    """One record: a mapping from field name to value, in field order.

    ``recno`` is its number in the file (from 1) and ``deleted`` its
    deletion mark. Changing the mapping changes nothing on disk; pass it to
    ``Table.update`` for that.
    """

    __slots__ = ("recno", "deleted")

    def __init__(self, recno: int, deleted: bool, items: Iterable[Tuple[str, Any]]) -> None:
        super().__init__(items)
        self.recno = recno
        self.deleted = deleted

    def __repr__(self) -> str:
        return "Record(%d, %s%s)" % (
            self.recno, dict.__repr__(self), ", deleted=True" if self.deleted else "")


class _Blocks:
    """The control blocks of an open table. Kept apart from the Table so
    that a table dropped without ``close`` still writes its headers back
    (through ``weakref.finalize``) instead of losing its record count."""

    def __init__(self) -> None:
        self.dcb: Any = None
        self.icbs: List[Any] = []  # the open indexes' control blocks

    def close(self) -> int:
        lib = _lib.library()
        first = 0
        for icb in self.icbs:
            if icb.handle:
                rc = lib.KesIx4CloseFile(_byref(icb))
                first = first or rc
        self.icbs = []
        if self.dcb is not None and self.dcb.handle:
            rc = lib.KesDataCloseFile(_byref(self.dcb))
            first = first or rc
        return first


class Table:
    """An open dBASE table: a sequence of its records.

    ``Table(path)`` opens an existing table for reading and writing (as
    ``dbf.Table(path)`` does), ``Table.open(path)`` for reading, and
    ``Table.create(path, fields)`` makes a new one; each is a context
    manager that closes the table at the end.

    ``t[i]`` is the record at position ``i`` (from 0, negative from the
    end, slices give lists), ``len(t)`` the number of records in the file,
    deleted ones included; ``t.record(recno)`` and ``t.get(recno)`` take the
    file's record numbers (from 1). Iterating (``for r in t``,
    ``reversed(t)``, ``t.records()``) passes over records marked deleted
    unless asked for them with ``deleted=True``.

    ``encoding`` overrides the code page for text; otherwise a GDAL
    ``.cpg`` file beside the table names it, else the language byte of the
    header, else code page 850. ``errors`` is what happens to text bytes
    that do not decode ("strict", "replace", "surrogateescape", ...);
    ``memo_errors`` the same for memo text, with "bytes" to get such a value
    as bytes (by default as ``errors``). ``memo=False`` leaves the memo
    fields out, for tables whose memo file the library cannot read.
    """

    def __init__(self, path: PathLike, mode: str = "r+", encoding: Optional[str] = None, *,
                 errors: str = "strict", memo_errors: Optional[str] = None,
                 memo: bool = True) -> None:
        if mode not in ("r", "r+"):
            raise ValueError("mode must be 'r' or 'r+', not %r" % (mode,))
        self._path = os.fspath(path)
        self._mode = mode
        self._errors = errors
        self._memo_errors = memo_errors if memo_errors is not None else errors
        self._use_memo = memo
        self._encoding_given = encoding
        self._lock = threading.RLock()
        self._blocks = _Blocks()
        self._finalizer = weakref.finalize(self, self._blocks.close)
        self._indexes: List[Index] = []
        self._locks: List[_Lock] = []
        self._codecs: List[_fields.Codec] = []
        self._skipped: List[_fields.Codec] = []
        self._by_name: Dict[str, _fields.Codec] = {}
        self._memo_failure = 0
        self._unfinished = False
        self.encoding = ""
        with self._lock:
            try:
                self._open_data()
            except BaseException:
                # A failed open holds no file: another open must not meet
                # a sharing violation until this object is collected.
                self._blocks.close()
                self._blocks.dcb = None
                raise

    # ---- opening and closing ----------------------------------------------

    @classmethod
    def create(cls, path: PathLike, fields: Iterable[Sequence[Any]], *,
               memo_block_size: Optional[int] = None, codepage: Union[int, str, None] = None,
               long_char: bool = False, errors: str = "strict") -> "Table":
        """Create a new table and open it for reading and writing.

        ``fields`` is a list of ``(name, type, length[, decimals])`` tuples;
        memo ('M', 'B', 'G'), date, logical and binary integer fields need no
        length. Names are 1 to 10 letters, digits or underscores starting
        with a letter; character fields are up to 254 bytes (65534 with
        ``long_char``, which only this engine reads), numbers up to 20.
        ``memo_block_size`` (24..65535, default 512) sizes the memo file's
        blocks; ``codepage`` (such as 1252, default 850) is recorded in the
        file's language byte and used for its text.
        """
        specs = _fields.layout(fields, long_char)
        has_memo = any(t.encode() in _fields.MEMO_TYPES for _, t, _, _ in specs)
        if memo_block_size is not None:
            if not has_memo:
                raise ValueError("memo_block_size is for tables with a memo field")
            if not isinstance(memo_block_size, int) or not 24 <= memo_block_size <= 65535:
                raise ValueError("memo_block_size %r is not 24..65535" % (memo_block_size,))
        number = _fields.DEFAULT_CODEPAGE if codepage is None else _fields.codepage_number(
            codepage)
        driver = _fields.language_of_codepage(number)
        if driver == 0:
            raise ValueError("code page %r has no language driver byte" % (codepage,))
        _refuse_directory(path, "create table")
        descriptors = (_lib.FieldDescriptor * len(specs))()
        for d, (name, type_, length, decimals) in zip(descriptors, specs):
            d.name = name.encode("ascii")
            d.type = ord(type_)
            if type_ == "C":
                d.length = length & 0xFF
                d.decimals = length >> 8
            elif not _fields.fixed_length(type_):
                d.length = length
                d.decimals = decimals
        version = 0x8B if has_memo else 0x03
        lib = _lib.library()
        rc = lib.KesDataCreateFile(
            version | ((memo_block_size or 0) << 16), len(specs), descriptors, _fs(path), 0, None)
        check(rc, os.fspath(path), "create table")
        _write_byte(path, _fields.LANGUAGE_DRIVER_OFFSET, driver)
        return cls(path, "r+", errors=errors)

    @classmethod
    def open(cls, path: PathLike, mode: str = "r", encoding: Optional[str] = None, *,
             errors: str = "strict", memo_errors: Optional[str] = None,
             memo: bool = True) -> "Table":
        """Open an existing table: ``mode`` "r" to read (the default here),
        "r+" to read and write. The other arguments are the constructor's."""
        return cls(path, mode, encoding, errors=errors, memo_errors=memo_errors, memo=memo)

    def _open_data(self) -> None:
        lib = _lib.library()
        path = self._path
        _refuse_directory(path, "open table")
        _replace.recover(path)
        name = _fs(path)
        open_mode = _lib.OPEN_READ_WRITE_SHARED if self.writable else _lib.OPEN_READ_SHARED
        header = (ctypes.c_uint8 * 32)()
        count = _u32(0)
        check(lib.KesDataInfoFile(name, open_mode, header, _byref(count), None), path,
              "open table")
        if count.value == 0 or count.value > 1024:
            raise error_for(_RC.DBE_BAD_FIELD_COUNT, path, "open table", "%d fields" % count.value)
        dcb = _lib.data_control_block(count.value)
        dcb.openMode = open_mode
        dcb.fieldCount = count.value
        dcb.fileName = name
        self._name = name  # the control block keeps a pointer to it
        rc = lib.KesDataOpenFile(_byref(dcb), 0 if self.writable else _lib.DATA_READ_ONLY)
        if dcb.handle:
            self._blocks.dcb = dcb
        self._unfinished = rc == _RC.DBE_UNFINISHED_UPDATE
        if rc == _RC.DBE_UNFINISHED_UPDATE:
            warnings.warn("%s: an earlier update of this table was left unfinished" % path,
                          UnfinishedUpdateWarning, stacklevel=4)
        elif rc == _RC.DBE_MEMO_OPEN_FAILED:
            self._memo_failure = rc
        elif rc:
            raise error_for(rc, path, "open table")
        self._describe_fields(dcb, header[0])

    def _describe_fields(self, dcb: Any, version: int) -> None:
        lib = _lib.library()
        path = self._path
        found = []
        for i in range(dcb.fieldCount):
            d = dcb.fields[i]
            type_ = chr(d.type)
            length = int(lib.KesDataFieldLength(ctypes.byref(d)))
            # A character field's decimals byte is the high byte of its length.
            decimals = 0 if type_ == "C" or _fields.fixed_length(type_) else d.decimals
            found.append(_fields.Codec(d.name.decode("ascii", "replace"), type_, length,
                                       decimals, d.offset))
        has_memo = any(c.is_memo for c in found)
        if has_memo and not self._use_memo:
            self._skipped = [c for c in found if c.is_memo]
            found = [c for c in found if not c.is_memo]
        elif has_memo:
            foreign = _foreign_memo(path, version)
            if foreign is not None:
                raise UnsupportedMemoError(
                    _RC.DBE_MEMO_OPEN_FAILED, path, "open table",
                    "its memo file is a %s, which this library does not read; open it with "
                    "memo=False to read the other fields" % foreign)
        self._codecs = found
        self._by_name = {c.name.upper(): c for c in found}
        if has_memo and self._use_memo and not dcb.memoHandle and not self._memo_failure:
            # A file from another program may have memo fields without the
            # version bits that name a memo file; open it by its name.
            rc = lib.KesMemoOpenFile(_byref(dcb))
            if rc:
                self._memo_failure = rc
        self.encoding = self._encoding_given or _encoding_beside(path) or self._file_encoding(
            dcb)
        codecs.lookup(self.encoding)

    @staticmethod
    def _file_encoding(dcb: Any) -> str:
        driver = dcb.header.reserved15[_fields.LANGUAGE_DRIVER_OFFSET - 15]
        page = _fields.codepage_of_language(driver) or _fields.DEFAULT_CODEPAGE
        return _python_codec(page)

    @_locked
    def close(self) -> None:
        """Write the headers back and close the table and its indexes.
        Closing a closed table does nothing."""
        for index in self._indexes:
            index._open = False
        self._indexes = []
        self._locks = []
        rc = self._blocks.close()
        self._blocks.dcb = None
        if rc == _RC.DBE_UNFINISHED_UPDATE and self._unfinished:
            return  # closed all the same; the open warned of it
        check(rc, self._path, "close table")

    @property
    def closed(self) -> bool:
        return self._blocks.dcb is None

    @_locked
    def flush(self) -> None:
        """Write the changed headers of the table and its indexes to disk."""
        lib = _lib.library()
        check(lib.KesDataFlushHeader(_byref(self._dcb)), self._path, "flush")
        for index in self._indexes:
            check(lib.KesIx4FlushHeader(_byref(index._icb)), index.path, "flush index")

    def __enter__(self) -> "Table":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return "<kesdb.Table %r mode=%r %s>" % (self._path, self._mode, state)

    @property
    def _dcb(self) -> Any:
        dcb = self._blocks.dcb
        if dcb is None:
            raise ValueError("the table %s is closed" % self._path)
        return dcb

    def _require_open(self) -> None:
        self._dcb

    # ---- description --------------------------------------------------------

    @property
    def path(self) -> str:
        return self._path

    @property
    def writable(self) -> bool:
        return self._mode == "r+"

    @property
    def fields(self) -> List[_fields.Field]:
        """The fields, as ``Field(name, type, length, decimals)`` tuples
        (without the memo fields of a table opened with ``memo=False``)."""
        return [c.public() for c in self._codecs]

    @property
    def field_names(self) -> List[str]:
        return [c.name for c in self._codecs]

    @property
    def indexes(self) -> List["Index"]:
        """The indexes open on this table, kept up to date by its changes."""
        return list(self._indexes)

    @_locked
    def __len__(self) -> int:
        """The number of records in the file, those marked deleted too."""
        return int(self._dcb.header.recordCount)

    # ---- reading -------------------------------------------------------------

    @overload
    def __getitem__(self, position: int) -> Record: ...

    @overload
    def __getitem__(self, position: slice) -> List[Record]: ...

    @_locked
    def __getitem__(self, position: Union[int, slice]) -> Union[Record, List[Record]]:
        """The record at ``position`` (0 is the first, -1 the last), or a
        list of them for a slice; deleted records included."""
        count = len(self)
        if isinstance(position, slice):
            return [self.record(i + 1) for i in range(*position.indices(count))]
        if isinstance(position, (str, bytes, float)) or isinstance(position, bool):
            raise TypeError("table positions are ints or slices, not %s %r"
                            % (type(position).__name__, position))
        i = _record_number(position)
        if i < 0:
            i += count
        if not 0 <= i < count:
            raise IndexError("table position %d is not in 0..%d" % (operator.index(position),
                                                                     count - 1))
        return self.record(i + 1)

    @_locked
    def record(self, recno: int) -> Record:
        """The record with file number ``recno`` (1 is the first)."""
        number = _record_number(recno)
        return self._record_from(self._read_raw(number), number)

    def get(self, recno: int, default: Optional[Record] = None) -> Optional[Record]:
        """The record with file number ``recno``, or ``default`` when there
        is none."""
        try:
            return self.record(recno)
        except IndexError:
            return default

    def records(self, *, deleted: bool = False, reverse: bool = False) -> Iterator[Record]:
        """The records in file order (backwards with ``reverse``); those
        marked deleted only with ``deleted=True``. Records appended while
        iterating are seen when going forward."""
        with self._lock:
            recno = len(self) if reverse else 1
        step = -1 if reverse else 1
        while recno >= 1:
            with self._lock:
                if recno > len(self):
                    return
                raw = self._read_raw(recno)
                record = None
                if deleted or raw[:1] != _DELETED:
                    record = self._record_from(raw, recno)
            if record is not None:
                yield record
            recno += step

    def __iter__(self) -> Iterator[Record]:
        return self.records()

    def __reversed__(self) -> Iterator[Record]:
        return self.records(reverse=True)

    def __contains__(self, item: object) -> bool:
        return any(record == item for record in self.records(deleted=True))

    def _read_raw(self, recno: int) -> bytes:
        dcb = self._dcb
        if not 1 <= recno <= dcb.header.recordCount:
            raise IndexError("record %r is not in 1..%d" % (recno, dcb.header.recordCount))
        buf = ctypes.create_string_buffer(dcb.header.recordLength)
        rc = _lib.library().KesDataGetRecord(_byref(dcb), recno, buf)
        if rc == _RC.DBE_BAD_RECORD_NUMBER:
            raise IndexError("record %d is not in the table" % recno)
        check(rc, self._path, "read record %d" % recno)
        return buf.raw

    def _record_from(self, raw: bytes, recno: int) -> Record:
        items = []
        for c in self._codecs:
            field = raw[c.offset:c.offset + c.length]
            try:
                if c.is_memo:
                    value = self._read_memo(c, field, recno)
                else:
                    value = c.decode(field, self.encoding, self._errors)
            except (ValueError, UnicodeDecodeError) as e:
                raise ValueError("field %s of record %d: %s" % (c.name, recno, e)) from e
            items.append((c.name, value))
        return Record(recno, raw[:1] == _DELETED, items)

    def _memo_block(self, field: bytes) -> int:
        text = field.strip(b" \x00")
        if not text:
            return 0
        if not text.isdigit():
            raise ValueError("memo reference %r is not a block number" % field)
        return int(text)

    def _require_memo(self, operation: str) -> None:
        if self._memo_failure:
            raise error_for(self._memo_failure, self._path, operation,
                            "the memo file could not be opened")

    def _read_memo(self, codec: _fields.Codec, field: bytes, recno: int,
                   as_bytes: bool = False) -> Union[str, bytes]:
        block = self._memo_block(field)
        binary = as_bytes or codec.type != "M"
        if block == 0:
            return b"" if binary else ""
        self._require_memo("read memo of record %d" % recno)
        lib = _lib.library()
        dcb = self._dcb
        signature, size = _u32(0), _u32(0)
        check(lib.KesMemoGetSize(_byref(dcb), block, _byref(signature), _byref(size)),
              self._path, "memo size of record %d" % recno)
        data = b""
        if size.value:
            buf = ctypes.create_string_buffer(size.value)
            count = _u32(size.value)
            rc = lib.KesMemoGet(_byref(dcb), block, 0, _byref(count), buf)
            if rc != _RC.DBE_OFFSET_BEYOND_VALUE:
                check(rc, self._path, "read memo of record %d" % recno)
                data = buf.raw[:count.value]
        if binary:
            return data
        if self._memo_errors == "bytes":
            try:
                return data.decode(self.encoding)
            except UnicodeDecodeError:
                return data
        return data.decode(self.encoding, self._memo_errors)

    # ---- writing -------------------------------------------------------------

    def _require_writable(self, operation: str) -> None:
        self._require_open()
        if not self.writable:
            raise error_for(_RC.DBE_READ_ONLY, self._path, operation)

    def _compose(self, raw: bytes, mapping: Mapping[str, Any], where: str
                 ) -> Tuple[bytearray, List[Tuple[_fields.Codec, bytes]]]:
        """The new record bytes with ``mapping`` applied to ``raw``, and the
        memo values to write: a list of (codec, bytes)."""
        if not hasattr(mapping, "items"):
            raise TypeError("a record is a mapping from field name to value, not %r"
                            % (type(mapping).__name__,))
        record = bytearray(raw)
        memos = []
        for name, value in mapping.items():
            codec = self._by_name.get(str(name).upper())
            if codec is None:
                if any(c.name.upper() == str(name).upper() for c in self._skipped):
                    raise ValueError("%s: field %s is a memo field, and the table was opened "
                                     "with memo=False" % (self._path, name))
                raise KeyError("%s has no field %r" % (self._path, name))
            if codec.is_memo:
                memos.append((codec, self._memo_bytes(codec, value, where)))
                continue
            try:
                encoded = codec.encode(value, self.encoding)
            except _fields.WrongType as e:
                raise TypeError("field %s of %s: %s" % (codec.name, where, e)) from None
            except _fields.Misfit as e:
                raise ValueError("field %s of %s: %s" % (codec.name, where, e)) from None
            record[codec.offset:codec.offset + codec.length] = encoded
        return record, memos

    def _memo_bytes(self, codec: _fields.Codec, value: object, where: str) -> bytes:
        if _fields.is_missing(value):
            return b""
        if isinstance(value, str):
            try:
                return value.encode(self.encoding)
            except UnicodeEncodeError as e:
                raise ValueError("field %s of %s: memo text cannot be written in %s (%s)"
                                 % (codec.name, where, self.encoding, e.reason)) from None
        if isinstance(value, (bytes, bytearray, memoryview)):
            return bytes(value)
        raise TypeError("field %s of %s: a memo value is str or bytes, not %r"
                        % (codec.name, where, type(value).__name__))

    def _write_memos(self, record: bytearray, memos: List[Tuple[_fields.Codec, bytes]],
                     where: str) -> Tuple[List[int], List[int]]:
        """Store the new memo values; their blocks go into ``record``. Gives
        the blocks added (to free if the record cannot be written) and the
        blocks the record referred to before (to free once it is)."""
        lib = _lib.library()
        dcb = self._dcb
        added: List[int] = []
        replaced: List[int] = []
        try:
            for codec, data in memos:
                old = self._memo_block(bytes(record[codec.offset:codec.offset + codec.length]))
                block = 0
                if data:
                    self._require_memo("write memo of " + where)
                    b = _u32(0)
                    rc = lib.KesMemoAdd(_byref(dcb), len(data), len(data), data, _byref(b), 0)
                    check(rc, self._path, "write memo of %s" % where)
                    block = b.value
                    added.append(block)
                if block and len(str(block)) > codec.length:
                    raise ValueError("field %s of %s: memo block %d does not fit %s"
                                     % (codec.name, where, block, codec.describe()))
                text = (str(block) if block else "").rjust(codec.length).encode("ascii")
                record[codec.offset:codec.offset + codec.length] = text
                if old:
                    replaced.append(old)
        except BaseException:
            self._free_memos(added)
            raise
        return added, replaced

    def _free_memos(self, blocks: List[int]) -> None:
        lib = _lib.library()
        for block in blocks:
            rc = lib.KesMemoDelete(_byref(self._dcb), block)
            if rc:
                warnings.warn("%s: memo block %d could not be freed (code %d)"
                              % (self._path, block, rc), RuntimeWarning, stacklevel=3)

    def _blank_record(self) -> bytearray:
        record = bytearray(b" " * self._dcb.header.recordLength)
        for c in self._codecs + self._skipped:
            record[c.offset:c.offset + c.length] = c.blank()
        return record

    def _access_list(self, record: Any, recno: int) -> Tuple[Any, List[Any]]:
        """An AccessPack chain over the open indexes: the first element
        writes the record, the others share it."""
        packs = (_lib.AccessPack * len(self._indexes))()
        keys = []
        for i, index in enumerate(self._indexes):
            key = ctypes.create_string_buffer(_lib.IX4_MAX_KEY_LENGTH + 4)
            keys.append(key)
            p = packs[i]
            p.index = ctypes.addressof(index._icb)
            p.keyBuffer = ctypes.addressof(key)
            p.recordBuffer = ctypes.addressof(record)
            p.recordNumber = recno
            p.packFlags = _PACK_SHARES_RECORD if i else 0
            if i + 1 < len(self._indexes):
                p.next = ctypes.pointer(packs[i + 1])
        return packs, keys

    def _list_error(self, rc: int, failing: int, operation: str) -> Error:
        index = self._indexes[failing - 1] if 1 <= failing <= len(self._indexes) else None
        return error_for(rc, index.path if index else self._path, operation)

    @_locked
    def append(self, mapping: Optional[Mapping[str, Any]] = None, **values: Any) -> int:
        """Add a record at the end and give its record number. Fields not
        named are left empty; every open index gets the record's key."""
        self._require_writable("append")
        given = dict(mapping.items() if mapping is not None else (), **values)
        where = "the new record"
        record, memos = self._compose(self._blank_record(), given, where)
        added, _ = self._write_memos(record, memos, where)
        lib = _lib.library()
        buf = ctypes.create_string_buffer(bytes(record), len(record))
        recno = _u32(0)
        if not self._indexes:
            rc = lib.KesDataAddRecord(_byref(self._dcb), buf, _byref(recno))
            error = error_for(rc, self._path, "append") if rc else None
        else:
            packs, keys = self._access_list(buf, 0)
            failing = _u32(0)
            rc = lib.KesIx4InsertEx(packs, _byref(failing))
            error = self._list_error(rc, failing.value, "append") if rc else None
            recno = _u32(packs[0].recordNumber)
        if error is not None:
            self._free_memos(added)
            raise error
        return int(recno.value)

    @_locked
    def update(self, recno: int, mapping: Optional[Mapping[str, Any]] = None,
               **values: Any) -> None:
        """Change the named fields of the record with file number ``recno``;
        the open indexes follow. A value that does not fit changes nothing."""
        self._require_writable("update")
        number = _record_number(recno)
        given = dict(mapping.items() if mapping is not None else (), **values)
        where = "record %d" % number
        old = self._read_raw(number)
        record, memos = self._compose(old, given, where)
        record[0:1] = old[0:1]
        added, replaced = self._write_memos(record, memos, where)
        lib = _lib.library()
        buf = ctypes.create_string_buffer(bytes(record), len(record))
        if not self._indexes:
            rc = lib.KesDataUpdateRecord(_byref(self._dcb), number, buf)
            error = error_for(rc, self._path, "update record %d" % number) if rc else None
        else:
            packs, keys = self._access_list(buf, number)
            failing = _u32(0)
            rc = lib.KesIx4UpdateEx(packs, _byref(failing), 0)
            error = (self._list_error(rc, failing.value, "update record %d" % number)
                     if rc else None)
        if error is not None:
            self._free_memos(added)
            raise error
        self._free_memos(replaced)

    def _mark(self, recno: int, mark: str, operation: str) -> None:
        self._require_writable(operation)
        number = _record_number(recno)
        dcb = self._dcb
        if not 1 <= number <= dcb.header.recordCount:
            raise IndexError("record %r is not in 1..%d" % (number, dcb.header.recordCount))
        rc = _lib.library().KesDataMarkRecord(_byref(dcb), number, ord(mark))
        check(rc, self._path, "%s record %d" % (operation, number))

    @_locked
    def delete(self, recno: int) -> None:
        """Mark the record with file number ``recno`` deleted; ``pack``
        removes it for good."""
        self._mark(recno, "*", "delete")

    @_locked
    def undelete(self, recno: int) -> None:
        """Clear the deletion mark of the record with file number ``recno``."""
        self._mark(recno, " ", "undelete")

    # ---- pandas --------------------------------------------------------------

    def to_dataframe(self, columns: Optional[Sequence[str]] = None, *,
                     index: Union[str, Sequence[str], None] = None, decimal: bool = False,
                     deleted: bool = False) -> Any:
        """The records as a ``pandas.DataFrame`` (see
        ``kesdb.read_dataframe``). Needs pandas."""
        from . import _pandas
        return _pandas.to_dataframe(self, columns, index, decimal, deleted)

    @classmethod
    def from_dataframe(cls, path: PathLike, frame: Any, *, codepage: Union[int, str, None] = None,
                       memo_block_size: Optional[int] = None, long_char: bool = False,
                       index: bool = False) -> "Table":
        """Create a table at ``path`` with a schema inferred from ``frame``
        (a ``pandas.DataFrame``), write its rows, and give it open for
        reading and writing. ``index=True`` also writes the frame's index
        as the first columns."""
        from . import _pandas
        return _pandas.from_dataframe(cls, path, frame, codepage, memo_block_size, long_char,
                                      index)

    def append_dataframe(self, frame: Any) -> List[int]:
        """Append the rows of ``frame``, whose columns name fields of this
        table (in any letter case); gives the new record numbers."""
        from . import _pandas
        return _pandas.append_dataframe(self, frame)

    # ---- indexes ------------------------------------------------------------

    @_locked
    def create_index(self, path: PathLike, expression: str, *, unique: bool = False,
                     descending: bool = False, collated: bool = False,
                     node_size: int = 1024) -> "Index":
        """Create an index over ``expression`` (field names joined by "+",
        with UPPER(, DESCEND( and SUBSTR(field,start,count)), fill it from
        the table's records and open it.

        Text is ordered by its bytes in the file's code page, or, with
        ``collated``, by the locale's collating table; numbers, dates and
        binary fields by value. ``unique`` refuses a second record with an
        equal key (``DuplicateKeyError``); ``descending`` reverses the order.
        Memo fields cannot be indexed. A failure leaves no file behind.
        """
        dcb = self._dcb
        if node_size not in _NODE_SIZES:
            raise ValueError("node_size must be one of %s" % (_NODE_SIZES,))
        if not isinstance(expression, str):
            raise TypeError("an index expression is a str, not %r" % (expression,))
        memo_names = {c.name.upper() for c in self._codecs + self._skipped if c.is_memo}
        for word in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", expression):
            if word.upper() in memo_names:
                raise ValueError("index expression %r: %s is a memo field, which cannot be "
                                 "indexed" % (expression, word))
        text = _descending(expression) if descending else expression
        try:
            raw = text.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError("index expression %r is not ASCII" % (expression,)) from None
        _refuse_directory(path, "create index")
        flags = _lib.KEYTYPE_TYPED | (0 if unique else _lib.KEYFLAG_RECNO_ORDER)
        table = None if collated else ctypes.create_string_buffer(_IDENTITY_TABLE, 256)
        lib = _lib.library()
        existed = os.path.lexists(path)
        rc = lib.KesIx4CreateFile(node_size, flags, 0, 0, table, ctypes.create_string_buffer(raw),
                                  _byref(dcb), _fs(path), None, 0, None)
        try:
            check(rc, os.fspath(path), "create index %r" % expression)
            index = self.open_index(path)
            try:
                if len(self):
                    index.reindex()
            except BaseException:
                index.close()
                raise
        except BaseException:
            if not existed and rc != _RC.ERROR_FILE_EXISTS and os.path.lexists(path):
                os.unlink(path)
            raise
        return index

    @_locked
    def open_index(self, path: PathLike) -> "Index":
        """Open an existing index of this table; from now on every change
        of the table keeps it up to date."""
        self._require_open()
        _refuse_directory(path, "open index")
        index = Index(self, path)
        self._register(index)
        return index

    def _register(self, index: "Index") -> None:
        self._indexes.append(index)
        self._blocks.icbs.append(index._icb)

    def _forget_index(self, index: "Index") -> None:
        self._indexes = [i for i in self._indexes if i is not index]
        self._blocks.icbs = [b for b in self._blocks.icbs if b is not index._icb]

    # ---- whole-file operations ----------------------------------------------

    def _close_for_rewrite(self) -> List["Index"]:
        """Close data and index files, keeping what is needed to reopen."""
        self._require_open()
        if self._locks:
            raise ValueError("%s: release the table's locks first" % self._path)
        indexes = list(self._indexes)
        try:
            self.close()
        except Error as e:
            # A file opened with a crash's traces answers 8318 at its close
            # too, but it is closed: the check or repair that follows is the
            # answer to those traces.
            if e.code != _RC.DBE_UNFINISHED_UPDATE:
                raise
        return indexes

    def _reopen(self, indexes: List["Index"]) -> None:
        """Open the data file again, and the same Index objects with it. A
        file's unfinished-update mark was told of when it was first opened
        and is not warned of again."""
        self._blocks = _Blocks()
        self._finalizer.detach()
        self._finalizer = weakref.finalize(self, self._blocks.close)
        self._memo_failure = 0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UnfinishedUpdateWarning)
            self._open_data()
            for index in indexes:
                index._open_file()
                self._register(index)

    @_locked
    def pack(self) -> None:
        """Remove the records marked deleted, and the memo values only they
        used; record numbers change and the open indexes are rebuilt.

        The packed data and memo files replace the old ones as a pair: a
        crash part way leaves either the old pair or, once the new pair is
        complete, what the next open of the table finishes into the new
        pair; never a new data file with an old memo file."""
        self._require_writable("pack")
        self.flush()
        if len(self) == 0:
            return
        indexes = self._close_for_rewrite()
        try:
            _replace.pack(self._path)
        finally:
            self._reopen(indexes)
        for index in self._indexes:
            if len(self):
                index.reindex()
            else:
                index._zap()

    @_locked
    def sort(self, index: Union["Index", PathLike], new_path: PathLike) -> None:
        """Write the records, in the order of ``index`` (an open Index of
        this table or an index file's path), to a new table at
        ``new_path``. Memo values are copied into the new table's memo
        file. The table itself does not change."""
        index_path = index.path if isinstance(index, Index) else os.fspath(index)
        self.flush()
        if os.path.exists(new_path):
            raise error_for(_RC.ERROR_FILE_EXISTS, os.fspath(new_path), "sort")
        lib = _lib.library()
        if len(self) == 0:
            check(lib.KesDataCopyHeader(_byref(self._dcb), _fs(new_path)), os.fspath(new_path),
                  "sort")
            return
        indexes = self._close_for_rewrite()
        try:
            rc = lib.KesDataSort(_fs(index_path), _fs(self._path), _fs(new_path), None, None)
        finally:
            self._reopen(indexes)
        check(rc, os.fspath(new_path), "sort")
        if any(c.is_memo for c in self._codecs):
            self._copy_memos_into(new_path)

    def _copy_memos_into(self, new_path: PathLike) -> None:
        """The sorted copy keeps this table's memo block numbers but has no
        memo file; give it one holding its own copies of the values."""
        lib = _lib.library()
        memo_fields = [c for c in self._codecs if c.is_memo]
        with Table(new_path, "r+", encoding=self.encoding, memo_errors="bytes") as new:
            dcb = new._dcb
            if not dcb.memoHandle:
                dcb.memoHeader.memoBlockSize = self._dcb.memoHeader.memoBlockSize
                check(lib.KesMemoCreateFile(_byref(dcb)), os.fspath(new_path),
                      "create memo file")
                check(lib.KesMemoOpenFile(_byref(dcb)), os.fspath(new_path), "open memo file")
                new._memo_failure = 0
            for recno in range(1, len(new) + 1):
                raw = new._read_raw(recno)
                values = {}
                for c in memo_fields:
                    field = raw[c.offset:c.offset + c.length]
                    if self._memo_block(field):
                        # Read as bytes: the copy needs the stored bytes, not text.
                        values[c.name] = self._read_memo(c, field, recno, as_bytes=True)
                record = bytearray(raw)
                for c in memo_fields:
                    record[c.offset:c.offset + c.length] = c.blank()
                record, memos = new._compose(bytes(record), values, "record %d" % recno)
                new._write_memos(record, memos, "record %d" % recno)
                buf = ctypes.create_string_buffer(bytes(record), len(record))
                check(lib.KesDataUpdateRecord(_byref(dcb), recno, buf), os.fspath(new_path),
                      "sort")

    @_locked
    def check(self) -> List[_check.Problem]:
        """Check the table, its memo file and every open index, and give the
        problems found as a list of ``kesdb.Problem`` (empty when all is
        well). Nothing is written to the files.

        The engine's checks open the files themselves, denying writers, so
        the table's own files are closed (headers written) for the check
        and opened again after it; a check therefore refuses while the
        table is locked, and raises ``kesdb.LockError`` while another
        process has the files open for writing. A check that cannot run to
        the end raises ``kesdb.Error`` with the problems found until then in
        its ``problems`` attribute."""
        self._require_open()
        return self._with_files_closed(_check.check_files)

    @_locked
    def repair(self) -> List[_check.Problem]:
        """Undo what a crash can leave: the record count is set from the
        whole records in the file, a trailing partial record is cut off and
        the unfinished-update marks are cleared; then every open index is
        rebuilt from the records. Gives the changes made, as a list of
        ``kesdb.Problem`` (kind "repaired", one at least for each index).
        The files are closed for the repair, which needs them to itself,
        and opened again after it."""
        self._require_writable("repair")
        return self._with_files_closed(_check.repair_files)

    def _with_files_closed(self, run: Callable[[str, List[Tuple[str, int]]],
                                               List[_check.Problem]]) -> List[_check.Problem]:
        indexes = self._close_for_rewrite()
        try:
            return run(self._path, [(i.path, i._icb.recordFilter) for i in indexes])
        finally:
            self._reopen(indexes)

    # ---- locks ---------------------------------------------------------------

    @_locked
    def lock(self, *, shared: bool = False, timeout: Optional[float] = None) -> "_Lock":
        """Lock the table and its open indexes against other processes
        (``shared``: others may read but not change them) and re-read their
        headers, so that this process sees the other's changes. Waits up to
        ``timeout`` seconds (``None``: as long as it takes), then raises
        ``kesdb.LockTimeoutError`` (a ``TimeoutError``). Use as a context
        manager, or release with ``unlock``. Locks nest."""
        self._require_open()
        lock = _Lock(self, shared, timeout)
        lock._take()
        self._locks.append(lock)
        return lock

    @_locked
    def unlock(self) -> None:
        """Release the lock taken last, writing changed headers back."""
        self._require_open()
        if not self._locks:
            raise error_for(_RC.DBE_NOT_LOCKED, self._path, "unlock")
        self._locks[-1].release()

    @property
    def locked(self) -> bool:
        return bool(self._locks)


class _Lock:
    """A lock held on a table and its indexes (one ``KesLockEx`` list)."""

    def __init__(self, table: Table, shared: bool, timeout: Optional[float]) -> None:
        self._table = table
        if timeout is None:
            self._timeout = _lib.KES_WAIT_FOREVER
        else:
            self._timeout = max(0, min(int(timeout * 1000), _lib.KES_WAIT_FOREVER - 1))
        blocks = [table._dcb] + [i._icb for i in table._indexes]
        self._paths = [table.path] + [i.path for i in table._indexes]
        self._packs = (_lib.AccessPack * len(blocks))()
        mode = _lib.LOCK_SHARED if shared else 0
        for i, block in enumerate(blocks):
            p = self._packs[i]
            p.index = ctypes.addressof(block)
            p.keyBuffer = mode or None
            p.recordBuffer = None
            p.recordNumber = 0
            if i + 1 < len(blocks):
                p.next = ctypes.pointer(self._packs[i + 1])
        self._held = False

    def _take(self) -> None:
        table = self._table
        if not table._locks:
            # Taking the first lock re-reads the headers, which the engine
            # refuses while they hold unwritten changes.
            table.flush()
        failing = _u32(0)
        rc = _lib.library().KesLockEx(self._packs, _byref(failing), self._timeout)
        if rc:
            where = self._paths[failing.value - 1] if failing.value else table.path
            held_elsewhere = rc in (_RC.ERROR_LOCK_VIOLATION, _RC.ERROR_TIMEOUT)
            if held_elsewhere and self._timeout != _lib.KES_WAIT_FOREVER:
                raise LockTimeoutError(rc, where, "lock",
                                       "not granted within %g s" % (self._timeout / 1000))
            raise error_for(rc, where, "lock")
        self._held = True

    def release(self) -> None:
        table = self._table
        with table._lock:
            if not self._held:
                return
            failing = _u32(0)
            rc = _lib.library().KesUnlockEx(self._packs, _byref(failing))
            if rc:
                where = self._paths[failing.value - 1] if failing.value else table.path
                raise error_for(rc, where, "unlock")
            self._held = False
            table._locks = [lock for lock in table._locks if lock is not self]

    def __enter__(self) -> Table:
        return self._table

    def __exit__(self, *exc: object) -> None:
        self.release()


class Index:
    """An open index of a table: ``find``, ``find_all``, ``range`` and
    ``reindex``, and iteration over the table's records in key order
    (records marked deleted passed over unless ``deleted=True``)."""

    def __init__(self, table: Table, path: PathLike) -> None:
        self.table = table
        self.path = os.fspath(path)
        self._name = _fs(path)
        self._lock = table._lock
        self._open = False
        self._icb: Any = None
        self._open_file()

    def _open_file(self) -> None:
        lib = _lib.library()
        table = self.table
        info = (ctypes.c_uint8 * _lib.IX4_INFO_SIZE)()
        check(lib.KesIx4InfoFile(self._name, _lib.OPEN_READ_SHARED, info, None), self.path,
              "open index")
        node_size = int.from_bytes(bytes(info[4:8]), "little")
        if node_size not in _NODE_SIZES:
            raise error_for(_RC.DBE_BAD_NODE_SIZE, self.path, "open index",
                            "node size %d" % node_size)
        icb = _lib.index_control_block(node_size)
        icb.dataFile = ctypes.addressof(table._dcb)
        icb.fileName = self._name
        icb.openMode = _lib.OPEN_READ_WRITE_SHARED
        icb.header.nodeSize = node_size
        flags = _lib.INDEX_RESEEK | (0 if table.writable else _lib.INDEX_READ_ONLY)
        rc = lib.KesIx4OpenFile(_byref(icb), flags)
        if rc == _RC.DBE_UNFINISHED_UPDATE:
            table._unfinished = True  # its close answers 8318 too, told here
            warnings.warn("%s: an earlier update of this index was left unfinished" % self.path,
                          UnfinishedUpdateWarning, stacklevel=5)
        elif rc:
            raise error_for(rc, self.path, "open index")
        self._icb = icb
        self._open = True

    def __repr__(self) -> str:
        return "<kesdb.Index %r on %r>" % (self.expression, self.path)

    @property
    def expression(self) -> str:
        return str(self._icb.header.keyExpression.decode("ascii", "replace"))

    @property
    def unique(self) -> bool:
        return not self._icb.header.keyFlags & _lib.KEYFLAG_RECNO_ORDER

    @property
    def key_length(self) -> int:
        return int(self._icb.header.keyLength)

    @property
    def closed(self) -> bool:
        return not self._open

    @_locked
    def __len__(self) -> int:
        """The number of keys in the index (those of deleted records too)."""
        self._require_open()
        return int(self._icb.header.keyCount)

    @_locked
    def close(self) -> None:
        """Close the index; the table no longer keeps it up to date."""
        if not self._open:
            return
        self._open = False
        self.table._forget_index(self)
        check(_lib.library().KesIx4CloseFile(_byref(self._icb)), self.path, "close index")

    def __enter__(self) -> "Index":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _require_open(self) -> None:
        if not self._open:
            raise ValueError("the index %s is closed" % self.path)

    # ---- keys ----------------------------------------------------------------

    def _components(self) -> List[Any]:
        h = self._icb.header
        return [h.keyComponents[i] for i in range(h.keyComponentCount)]

    @_locked
    def key(self, value: Any) -> bytes:
        """The key bytes the index holds for ``value``: one value for each
        component of the expression (a tuple when there are several), each
        what the component's field holds (str for text, a number, a date).
        The library builds the key from a record holding the values."""
        self._require_open()
        table = self.table
        components = self._components()
        values = tuple(value) if len(components) > 1 else (value,)
        if len(values) != len(components):
            raise ValueError("the key of %s has %d parts, not %d"
                             % (self.expression, len(components), len(values)))
        record = table._blank_record()
        by_offset = {c.offset: c for c in table._codecs}
        for comp, v in zip(components, values):
            codec = by_offset.get(comp.sourceOffset)
            where = "key of %s" % self.path
            if codec is not None and comp.sourceLength == codec.length and not codec.is_memo:
                try:
                    raw = codec.encode(v, table.encoding)
                except _fields.WrongType as e:
                    raise TypeError("%s, field %s: %s" % (where, codec.name, e)) from None
                except _fields.Misfit as e:
                    raise ValueError("%s, field %s: %s" % (where, codec.name, e)) from None
            else:
                if isinstance(v, str):
                    v = v.encode(table.encoding)
                if not isinstance(v, (bytes, bytearray)) or len(v) > comp.sourceLength:
                    raise ValueError("%s: part %r does not fit %d bytes"
                                     % (where, v, comp.sourceLength))
                raw = bytes(v).ljust(comp.sourceLength, b" ")
            record[comp.sourceOffset:comp.sourceOffset + len(raw)] = raw
        buf = ctypes.create_string_buffer(bytes(record), len(record))
        key = ctypes.create_string_buffer(_lib.IX4_MAX_KEY_LENGTH + 4)
        rc = _lib.library().KesIx4KeyForRecord(_byref(self._icb), key, 0, buf)
        if rc != _RC.DBE_RECORD_FILTERED:
            check(rc, self.path, "build key")
        return bytes(key.raw[:self.key_length])

    def _compare(self, a: Any, b: Any) -> int:
        """The library's order of two keys, record numbers not counted."""
        return int(_lib.library().KesFuncIx4SortCmp(_byref(self._icb), a, b, None, 0))

    def _step(self, fn: Any, key: Any, recno: Any, record: Any, operation: str) -> bool:
        rc = fn(_byref(self._icb), key, _byref(recno), record)
        if rc in (_RC.DBE_END_OF_INDEX, _RC.DBE_TOP_OF_INDEX, _RC.DBE_INDEX_EMPTY):
            return False
        check(rc, self.path, operation)
        return True

    def find(self, key: Any, *, deleted: bool = False) -> Optional[Record]:
        """The first record (in index order) whose key equals ``key``, or
        None. Text is compared with its field's trailing blanks, so "Ada"
        finds a NAME of "Ada" but not "Adam"."""
        for record in self.range(key, key, deleted=deleted):
            return record
        return None

    def find_all(self, key: Any, *, deleted: bool = False) -> List[Record]:
        """Every record whose key equals ``key``, in index order."""
        return list(self.range(key, key, deleted=deleted))

    def range(self, lo: Any = None, hi: Any = None, reverse: bool = False, *,
              deleted: bool = False) -> Iterator[Record]:
        """The records whose keys lie from ``lo`` to ``hi`` (both included;
        ``None`` is open), in index order, or backwards with ``reverse``.
        ``lo`` comes first in the index's order (in a descending index, the
        larger value). Keys are compared by the library, so every record of
        a repeated key is given."""
        with self._lock:
            self._require_open()
            lib = _lib.library()
            lo_key = None if lo is None else self.key(lo)
            hi_key = None if hi is None else self.key(hi)
            key = ctypes.create_string_buffer(_lib.IX4_MAX_KEY_LENGTH + 4)
            recno = _u32(0)
            record = ctypes.create_string_buffer(self.table._dcb.header.recordLength)
            if not reverse:
                if lo_key is None:
                    ok = self._step(lib.KesIx4GetFirst, key, recno, record, "range")
                else:
                    key.raw = lo_key
                    recno.value = 1
                    ok = self._step(lib.KesIx4GetEqualOrGreater, key, recno, record, "range")
                step, bound, past = lib.KesIx4GetNext, hi_key, 1
            else:
                if hi_key is None:
                    ok = self._step(lib.KesIx4GetLast, key, recno, record, "range")
                else:
                    key.raw = hi_key
                    recno.value = 0xFFFFFFFF
                    ok = self._step(lib.KesIx4GetEqualOrLesser, key, recno, record, "range")
                step, bound, past = lib.KesIx4GetPrev, lo_key, -1
        while ok:
            with self._lock:
                if bound is not None and self._compare(key, bound) * past > 0:
                    return
                found = None
                if deleted or record.raw[:1] != _DELETED:
                    found = self.table._record_from(record.raw, recno.value)
            if found is not None:
                yield found
            with self._lock:
                self._require_open()
                ok = self._step(step, key, recno, record, "range")

    def __iter__(self) -> Iterator[Record]:
        return self.range()

    def __reversed__(self) -> Iterator[Record]:
        return self.range(reverse=True)

    @_locked
    def reindex(self) -> None:
        """Rebuild the index from the table's records."""
        self._require_open()
        lib = _lib.library()
        folder, base = os.path.split(os.path.abspath(self.path))
        work = os.path.join(folder, ".%s.%d.%d.work" % (base, os.getpid(), threading.get_ident()))
        key = ctypes.create_string_buffer(_lib.IX4_MAX_KEY_LENGTH + 4)
        recno = _u32(0)
        rc = lib.KesFuncIx4Reindex(_byref(self._icb), _fs(work), 0, key, _byref(recno))
        if rc:
            detail = None
            if recno.value:
                detail = "record %d has a key already present" % recno.value
            raise error_for(rc, self.path, "reindex", detail)

    def _zap(self) -> None:
        rc = _lib.library().KesIx4ZapHeader(_byref(self._icb))
        check(rc, self.path, "empty index")


def _refuse_directory(path: PathLike, operation: str) -> None:
    if os.path.isdir(path):
        error = NotAFileError(_RC.ERROR_ACCESS_DENIED, os.fspath(path), operation,
                              "a folder, not a file")
        error.errno = errno.EISDIR
        raise error


def _python_codec(codepage: int) -> str:
    """Python's codec for a Windows or DOS code page number."""
    name = _fields.encoding_of(codepage)
    try:
        return codecs.lookup(name).name
    except LookupError:
        if codepage == 10000:
            return "mac-roman"
        raise


def _sibling(path: str, extension: str) -> Optional[str]:
    """The file beside ``path`` with its stem and ``extension`` in any
    letter case, or None."""
    folder, base = os.path.split(os.path.abspath(path))
    stem = os.path.splitext(base)[0]
    for candidate in (stem + extension.lower(), stem + extension.upper()):
        if os.path.isfile(os.path.join(folder, candidate)):
            return os.path.join(folder, candidate)
    want = (stem + extension).lower()
    try:
        names = os.listdir(folder)
    except OSError:
        return None
    for name in names:
        if name.lower() == want:
            return os.path.join(folder, name)
    return None


def _encoding_beside(path: str) -> Optional[str]:
    """The encoding a GDAL ``.cpg`` file beside the table names."""
    cpg = _sibling(path, ".cpg")
    if cpg is None:
        return None
    try:
        with open(cpg, "rb") as f:
            text = f.read(64).decode("ascii", "replace")
    except OSError:
        return None
    return _fields.encoding_of_cpg(text)


def _foreign_memo(path: str, version: int) -> Optional[str]:
    """The name of the memo format of another program that a table's
    version byte (or the memo file beside it) says it has, or None."""
    if version == _DBASE3_MEMO:
        return "dBASE III memo file (.dbt)"
    if version in _FOXPRO_VERSIONS or (_sibling(path, ".fpt") is not None
                                       and _sibling(path, ".dbt") is None):
        return "FoxPro memo file (.fpt)"
    return None


def _descending(expression: str) -> str:
    """``expression`` with every part in descending order. DESCEND( may not
    enclose UPPER(, so an UPPER( part gets the DESCEND( inside it."""
    text = "".join(ch for ch in expression if ord(ch) > 32)
    parts: List[str] = []
    depth, start = 0, 0
    for i, ch in enumerate(text):
        if ch in "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "+" and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    out = []
    for part in parts:
        if not part:
            continue
        if part.upper().startswith("UPPER(") and part.endswith(")"):
            out.append("UPPER(DESCEND(%s))" % part[6:-1])
        else:
            out.append("DESCEND(%s)" % part)
    return "+".join(out)


def _write_byte(path: PathLike, offset: int, value: int) -> None:
    """Write one byte into a closed file through the engine's file services."""
    lib = _lib.library()
    handle = _u32(0)
    check(lib.KesOpenFile(_fs(path), _lib.OPEN_READ_WRITE_SHARED, _byref(handle), None),
          os.fspath(path), "open")
    try:
        count = _u32(1)
        where = _u32(offset)
        check(lib.KesWriteAtFile(handle.value, _byref(count), bytes([value]), _byref(where), None),
              os.fspath(path), "write header")
    finally:
        lib.KesCloseFile(_byref(handle), None)
