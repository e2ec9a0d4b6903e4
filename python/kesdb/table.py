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

Field conversions live in ``_fields``; the ctypes declarations in ``_lib``.
"""

import codecs
import ctypes
import os
import tempfile
import warnings
import weakref

from . import _check, _fields, _lib
from .errors import Error, UnfinishedUpdateWarning, check, error_for

_byref = ctypes.byref
_u32 = ctypes.c_uint32

# Return codes the table handles itself.
_RC_BAD_RECORD_NUMBER = 8609
_RC_UNFINISHED_UPDATE = 8318
_RC_MEMO_OPEN_FAILED = 8701
_RC_END_OF_INDEX = 8503
_RC_TOP_OF_INDEX = 8504
_RC_INDEX_EMPTY = 8505
_RC_OFFSET_BEYOND_VALUE = 8705
_RC_NO_RECORDS = 8612
_RC_RECORD_FILTERED = 8610

_PACK_SHARES_RECORD = 0x01
_NODE_SIZES = (512, 1024, 1536, 2048, 2560)
_IDENTITY_TABLE = bytes(range(256))


def _fs(path):
    return os.fsencode(os.fspath(path))


class Record(dict):
    """One record: a mapping from field name to value, in field order.

    ``recno`` is its record number (from 1) and ``deleted`` its deletion
    mark. Changing the mapping changes nothing on disk; pass it to
    ``Table.update`` for that.
    """

    __slots__ = ("recno", "deleted")

    def __init__(self, recno, deleted, items):
        super().__init__(items)
        self.recno = recno
        self.deleted = deleted

    def __repr__(self):
        return "Record(%d, %s%s)" % (
            self.recno, dict.__repr__(self), ", deleted=True" if self.deleted else "")


class _Blocks:
    """The control blocks of an open table. Kept apart from the Table so
    that a table dropped without ``close`` still writes its headers back
    (through ``weakref.finalize``) instead of losing its record count."""

    def __init__(self):
        self.dcb = None
        self.name = None
        self.icbs = []  # (icb, name) of the open indexes

    def close(self):
        lib = _lib.library()
        first = None
        for icb, _ in self.icbs:
            if icb.handle:
                rc = lib.KesIx4CloseFile(_byref(icb))
                first = first or rc
        self.icbs = []
        if self.dcb is not None and self.dcb.handle:
            rc = lib.KesDataCloseFile(_byref(self.dcb))
            first = first or rc
        return first or 0


class Table:
    """An open dBASE table. Make one with ``Table.create`` or ``Table.open``;
    both work as context managers that close the table at the end."""

    def __init__(self, path, mode, encoding, memo_errors):
        self._path = os.fspath(path)
        self._mode = mode
        self._memo_errors = memo_errors
        self._encoding_given = encoding
        self._blocks = _Blocks()
        self._finalizer = weakref.finalize(self, self._blocks.close)
        self._indexes = []
        self._locks = []
        self._codecs = []
        self._by_name = {}
        self._memo_failure = 0
        self.encoding = None

    # ---- opening and closing ----------------------------------------------

    @classmethod
    def create(cls, path, fields, *, memo_block_size=None, codepage=None):
        """Create a new table and open it for reading and writing.

        ``fields`` is a list of ``(name, type, length[, decimals])`` tuples;
        memo ('M', 'B', 'G'), date, logical and binary integer fields need no
        length. ``memo_block_size`` (24..65535, default 512) sizes the memo
        file's blocks; ``codepage`` (such as 1252) is recorded in the file
        and used for its text, else code page 850 is used.
        """
        specs = _fields.layout(fields)
        has_memo = any(t.encode() in _fields.MEMO_TYPES for _, t, _, _ in specs)
        if memo_block_size is not None:
            if not has_memo:
                raise ValueError("memo_block_size is for tables with a memo field")
            if not isinstance(memo_block_size, int) or not 24 <= memo_block_size <= 65535:
                raise ValueError("memo_block_size %r is not 24..65535" % (memo_block_size,))
        driver = None
        if codepage is not None:
            number = _fields.codepage_number(codepage)
            driver = _fields.DRIVER_OF_CODEPAGE.get(number)
            if driver is None:
                raise ValueError("code page %r has no language driver byte" % (codepage,))
        descriptors = (_lib.FieldDescriptor * len(specs))()
        for d, (name, type_, length, decimals) in zip(descriptors, specs):
            d.name = name.encode("ascii")
            d.type = ord(type_)
            if type_ == "C":
                d.length = length & 0xFF
                d.decimals = length >> 8
            elif type_ not in _fields.FIXED_LENGTHS:
                d.length = length
                d.decimals = decimals
        version = 0x8B if has_memo else 0x03
        lib = _lib.library()
        rc = lib.KesDataCreateFile(
            version | ((memo_block_size or 0) << 16), len(specs), descriptors, _fs(path), 0, None)
        check(rc, path, "create table")
        if driver is not None:
            _write_byte(path, _fields.LANGUAGE_DRIVER_OFFSET, driver)
        return cls.open(path, "r+")

    @classmethod
    def open(cls, path, mode="r", encoding=None, *, memo_errors="strict"):
        """Open an existing table: ``mode`` "r" to read, "r+" to read and
        write. ``encoding`` overrides the file's code page for text.
        ``memo_errors`` is how memo text that does not decode is handled:
        "strict" raises, "bytes" gives the value as bytes, and any codec
        error handler ("replace", ...) is passed to the decoder."""
        if mode not in ("r", "r+"):
            raise ValueError("mode must be 'r' or 'r+', not %r" % (mode,))
        table = cls(path, mode, encoding, memo_errors)
        table._open_data()
        return table

    def _open_data(self):
        lib = _lib.library()
        path = self._path
        name = _fs(path)
        open_mode = _lib.OPEN_READ_WRITE_SHARED if self.writable else _lib.OPEN_READ_SHARED
        header = (ctypes.c_uint8 * 32)()
        count = _u32(0)
        check(lib.KesDataInfoFile(name, open_mode, header, _byref(count), None), path,
              "open table")
        if count.value == 0 or count.value > 1024:
            raise Error(8605, path, "open table", "%d fields" % count.value)
        dcb = _lib.data_control_block(count.value)
        dcb.openMode = open_mode
        dcb.fieldCount = count.value
        dcb.fileName = name
        blocks = self._blocks
        blocks.name = name
        rc = lib.KesDataOpenFile(_byref(dcb), 0 if self.writable else _lib.DATA_READ_ONLY)
        if dcb.handle:
            blocks.dcb = dcb
        if rc == _RC_UNFINISHED_UPDATE:
            warnings.warn("%s: an earlier update of this table was left unfinished" % path,
                          UnfinishedUpdateWarning, stacklevel=3)
        elif rc == _RC_MEMO_OPEN_FAILED:
            self._memo_failure = rc
        elif rc:
            raise error_for(rc, path, "open table")
        self._codecs = []
        for i in range(dcb.fieldCount):
            d = dcb.fields[i]
            type_ = chr(d.type)
            if type_ == "C":
                length = d.length | (d.decimals << 8) or d.charLength
                decimals = 0
            elif type_ in _fields.FIXED_LENGTHS:
                length, decimals = _fields.FIXED_LENGTHS[type_], 0
            else:
                length, decimals = d.length, d.decimals
            codec = _fields.Codec(d.name.decode("ascii", "replace"), type_, length, decimals,
                                  d.offset)
            self._codecs.append(codec)
        self._by_name = {c.name.upper(): c for c in self._codecs}
        if any(c.is_memo for c in self._codecs) and not dcb.memoHandle and not self._memo_failure:
            # A file from another program may have memo fields without the
            # version bits that name a memo file; open it by its name.
            rc = lib.KesMemoOpenFile(_byref(dcb))
            if rc:
                self._memo_failure = rc
        self.encoding = self._encoding_given or self._file_encoding(dcb)
        codecs.lookup(self.encoding)

    @staticmethod
    def _file_encoding(dcb):
        driver = dcb.header.reserved15[_fields.LANGUAGE_DRIVER_OFFSET - 15]
        page = _fields.CODEPAGE_OF_DRIVER.get(driver, _fields.DEFAULT_CODEPAGE)
        return _fields.encoding_of(page)

    def close(self):
        """Write the headers back and close the table and its indexes."""
        for index in self._indexes:
            index._open = False
        self._indexes = []
        self._locks = []
        rc = self._blocks.close()
        self._blocks.dcb = None
        check(rc, self._path, "close table")

    def flush(self):
        """Write the changed headers of the table and its indexes to disk."""
        lib = _lib.library()
        check(lib.KesDataFlushHeader(_byref(self._dcb)), self._path, "flush")
        for index in self._indexes:
            check(lib.KesIx4FlushHeader(_byref(index._icb)), index.path, "flush index")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._blocks.dcb is not None:
            self.close()

    def __repr__(self):
        state = "open" if self._blocks.dcb is not None else "closed"
        return "<kesdb.Table %r mode=%r %s>" % (self._path, self._mode, state)

    @property
    def _dcb(self):
        dcb = self._blocks.dcb
        if dcb is None:
            raise ValueError("the table %s is closed" % self._path)
        return dcb

    # ---- description --------------------------------------------------------

    @property
    def path(self):
        return self._path

    @property
    def writable(self):
        return self._mode == "r+"

    @property
    def fields(self):
        """The fields, as ``Field(name, type, length, decimals)`` tuples."""
        return [c.public() for c in self._codecs]

    @property
    def field_names(self):
        return [c.name for c in self._codecs]

    @property
    def indexes(self):
        """The indexes open on this table, kept up to date by its changes."""
        return list(self._indexes)

    def __len__(self):
        return self._dcb.header.recordCount

    # ---- reading -------------------------------------------------------------

    def __getitem__(self, recno):
        if not isinstance(recno, int) or isinstance(recno, bool):
            raise TypeError("record numbers are ints, not %r" % (recno,))
        return self._record_from(self._read_raw(recno), recno)

    def __iter__(self):
        recno = 1
        while recno <= len(self):
            yield self[recno]
            recno += 1

    def _read_raw(self, recno):
        dcb = self._dcb
        if not 1 <= recno <= dcb.header.recordCount:
            raise IndexError("record %r is not in 1..%d" % (recno, dcb.header.recordCount))
        buf = ctypes.create_string_buffer(dcb.header.recordLength)
        rc = _lib.library().KesDataGetRecord(_byref(dcb), recno, buf)
        if rc == _RC_BAD_RECORD_NUMBER:
            raise IndexError("record %d is not in the table" % recno)
        check(rc, self._path, "read record %d" % recno)
        return buf.raw

    def _record_from(self, raw, recno):
        items = []
        for c in self._codecs:
            field = raw[c.offset:c.offset + c.length]
            try:
                if c.is_memo:
                    value = self._read_memo(c, field, recno)
                else:
                    value = c.decode(field, self.encoding)
            except (ValueError, UnicodeDecodeError) as e:
                raise ValueError("field %s of record %d: %s" % (c.name, recno, e)) from e
            items.append((c.name, value))
        return Record(recno, raw[:1] == b"*", items)

    def _memo_block(self, field, recno):
        text = field.strip(b" \x00")
        if not text:
            return 0
        if not text.isdigit():
            raise ValueError("memo reference %r is not a block number" % field)
        return int(text)

    def _require_memo(self, operation):
        if self._memo_failure:
            raise Error(self._memo_failure, self._path, operation,
                        "the memo file could not be opened")

    def _read_memo(self, codec, field, recno):
        block = self._memo_block(field, recno)
        binary = codec.type != "M"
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
            if rc != _RC_OFFSET_BEYOND_VALUE:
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

    def _require_writable(self, operation):
        if not self.writable:
            raise error_for(8317, self._path, operation)

    def _compose(self, raw, mapping, where):
        """The new record bytes with ``mapping`` applied to ``raw``, and the
        memo values to write: a list of (codec, bytes or None)."""
        if not hasattr(mapping, "items"):
            raise TypeError("a record is a mapping from field name to value, not %r"
                            % (type(mapping).__name__,))
        record = bytearray(raw)
        memos = []
        for name, value in mapping.items():
            codec = self._by_name.get(str(name).upper())
            if codec is None:
                raise KeyError("%s has no field %r" % (self._path, name))
            if codec.is_memo:
                memos.append((codec, self._memo_bytes(codec, value, where)))
                continue
            try:
                encoded = codec.encode(value, self.encoding)
            except _fields.Misfit as e:
                raise ValueError("field %s of %s: %s" % (codec.name, where, e)) from None
            record[codec.offset:codec.offset + codec.length] = encoded
        return record, memos

    def _memo_bytes(self, codec, value, where):
        if value is None:
            return b""
        if isinstance(value, str):
            try:
                return value.encode(self.encoding)
            except UnicodeEncodeError as e:
                raise ValueError("field %s of %s: memo text cannot be written in %s (%s)"
                                 % (codec.name, where, self.encoding, e.reason)) from None
        if isinstance(value, (bytes, bytearray, memoryview)):
            return bytes(value)
        raise ValueError("field %s of %s: a memo value is str or bytes, not %r"
                         % (codec.name, where, type(value).__name__))

    def _write_memos(self, record, memos, where):
        """Store the new memo values; their blocks go into ``record``. Gives
        the blocks added (to free if the record cannot be written) and the
        blocks the record referred to before (to free once it is)."""
        lib = _lib.library()
        dcb = self._dcb
        added, replaced = [], []
        try:
            for codec, data in memos:
                old = self._memo_block(bytes(record[codec.offset:codec.offset + codec.length]),
                                       where)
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

    def _free_memos(self, blocks):
        lib = _lib.library()
        for block in blocks:
            rc = lib.KesMemoDelete(_byref(self._dcb), block)
            if rc:
                warnings.warn("%s: memo block %d could not be freed (code %d)"
                              % (self._path, block, rc), RuntimeWarning, stacklevel=3)

    def _blank_record(self):
        record = bytearray(b" " * self._dcb.header.recordLength)
        for c in self._codecs:
            record[c.offset:c.offset + c.length] = c.blank()
        return record

    def _access_list(self, record, recno):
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

    def _list_error(self, rc, failing, operation):
        index = self._indexes[failing - 1] if 1 <= failing <= len(self._indexes) else None
        return error_for(rc, index.path if index else self._path, operation)

    def append(self, mapping=None, **values):
        """Add a record at the end and give its number. Fields not named are
        left empty; every open index gets the record's key."""
        self._require_writable("append")
        values = dict(mapping or {}, **values)
        where = "the new record"
        record, memos = self._compose(self._blank_record(), values, where)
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
        return recno.value

    def update(self, recno, mapping=None, **values):
        """Change the named fields of record ``recno``; the open indexes
        follow. A value that does not fit changes nothing."""
        self._require_writable("update")
        values = dict(mapping or {}, **values)
        where = "record %d" % recno
        old = self._read_raw(recno)
        record, memos = self._compose(old, values, where)
        record[0:1] = old[0:1]
        added, replaced = self._write_memos(record, memos, where)
        lib = _lib.library()
        buf = ctypes.create_string_buffer(bytes(record), len(record))
        if not self._indexes:
            rc = lib.KesDataUpdateRecord(_byref(self._dcb), recno, buf)
            error = error_for(rc, self._path, "update record %d" % recno) if rc else None
        else:
            packs, keys = self._access_list(buf, recno)
            failing = _u32(0)
            rc = lib.KesIx4UpdateEx(packs, _byref(failing), 0)
            error = self._list_error(rc, failing.value, "update record %d" % recno) if rc else None
        if error is not None:
            self._free_memos(added)
            raise error
        self._free_memos(replaced)

    def _mark(self, recno, mark, operation):
        self._require_writable(operation)
        dcb = self._dcb
        if not isinstance(recno, int) or not 1 <= recno <= dcb.header.recordCount:
            raise IndexError("record %r is not in 1..%d" % (recno, dcb.header.recordCount))
        rc = _lib.library().KesDataMarkRecord(_byref(dcb), recno, ord(mark))
        check(rc, self._path, "%s record %d" % (operation, recno))

    def delete(self, recno):
        """Mark record ``recno`` deleted; ``pack`` removes it for good."""
        self._mark(recno, "*", "delete")

    def undelete(self, recno):
        """Clear the deletion mark of record ``recno``."""
        self._mark(recno, " ", "undelete")

    # ---- indexes ------------------------------------------------------------

    def create_index(self, path, expression, *, unique=False, descending=False,
                     collated=False, node_size=1024):
        """Create an index over ``expression`` (field names joined by "+",
        with UPPER(, DESCEND( and SUBSTR(field,start,count)), fill it from
        the table's records and open it.

        Text is ordered by its bytes in the file's code page, or, with
        ``collated``, by the locale's collating table; numbers, dates and
        binary fields by value. ``unique`` refuses a second record with an
        equal key (``DuplicateKeyError``); ``descending`` reverses the order.
        """
        if node_size not in _NODE_SIZES:
            raise ValueError("node_size must be one of %s" % (_NODE_SIZES,))
        text = _descending(expression) if descending else expression
        try:
            raw = text.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError("index expression %r is not ASCII" % (expression,)) from None
        flags = _lib.KEYTYPE_TYPED | (0 if unique else _lib.KEYFLAG_RECNO_ORDER)
        table = None if collated else ctypes.create_string_buffer(_IDENTITY_TABLE, 256)
        lib = _lib.library()
        rc = lib.KesIx4CreateFile(node_size, flags, 0, 0, table, ctypes.create_string_buffer(raw),
                                  _byref(self._dcb), _fs(path), None, 0, None)
        check(rc, path, "create index %r" % expression)
        index = self.open_index(path)
        if len(self):
            try:
                index.reindex()
            except BaseException:
                index.close()
                raise
        return index

    def open_index(self, path):
        """Open an existing index of this table; from now on every change
        of the table keeps it up to date."""
        index = Index(self, path)
        self._register(index)
        return index

    def _register(self, index):
        self._indexes.append(index)
        self._blocks.icbs.append((index._icb, index._name))

    def _forget_index(self, index):
        self._indexes = [i for i in self._indexes if i is not index]
        self._blocks.icbs = [p for p in self._blocks.icbs if p[0] is not index._icb]

    # ---- whole-file operations ----------------------------------------------

    def _close_for_rewrite(self):
        """Close data and index files, keeping what is needed to reopen."""
        if self._locks:
            raise ValueError("%s: release the table's locks first" % self._path)
        indexes = list(self._indexes)
        self.close()
        return indexes

    def _reopen(self, indexes):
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

    def pack(self):
        """Remove the records marked deleted, and the memo values only they
        used; record numbers change and the open indexes are rebuilt."""
        self._require_writable("pack")
        self.flush()
        if len(self) == 0:
            return
        indexes = self._close_for_rewrite()
        folder, base = os.path.split(os.path.abspath(self._path))
        work = tempfile.mkdtemp(prefix=".kesdb-pack-", dir=folder)
        try:
            new = os.path.join(work, base)
            rc = _lib.library().KesDataPack(_fs(self._path), _fs(new), None, None)
            check(rc, self._path, "pack")
            new_memo = _memo_path(new)
            if new_memo:
                old_memo = _memo_path(self._path) or os.path.splitext(self._path)[0] + ".DBT"
                os.replace(new, self._path)
                os.replace(new_memo, old_memo)
            else:
                os.replace(new, self._path)
        finally:
            for name in os.listdir(work):
                os.unlink(os.path.join(work, name))
            os.rmdir(work)
            self._reopen(indexes)
        for index in self._indexes:
            if len(self):
                index.reindex()
            else:
                index._zap()

    def sort(self, index, new_path):
        """Write the records, in the order of ``index`` (an open Index of
        this table or an index file's path), to a new table at
        ``new_path``. Memo values are copied into the new table's memo
        file. The table itself does not change."""
        index_path = index.path if isinstance(index, Index) else os.fspath(index)
        self.flush()
        if os.path.exists(new_path):
            raise error_for(80, new_path, "sort")
        lib = _lib.library()
        if len(self) == 0:
            check(lib.KesDataCopyHeader(_byref(self._dcb), _fs(new_path)), new_path, "sort")
            return
        indexes = self._close_for_rewrite()
        try:
            rc = lib.KesDataSort(_fs(index_path), _fs(self._path), _fs(new_path), None, None)
        finally:
            self._reopen(indexes)
        check(rc, new_path, "sort")
        if any(c.is_memo for c in self._codecs):
            self._copy_memos_into(new_path)

    def _copy_memos_into(self, new_path):
        """The sorted copy keeps this table's memo block numbers but has no
        memo file; give it one holding its own copies of the values."""
        lib = _lib.library()
        memo_fields = [c for c in self._codecs if c.is_memo]
        with Table.open(new_path, "r+", encoding=self.encoding, memo_errors="bytes") as new:
            dcb = new._dcb
            if not dcb.memoHandle:
                dcb.memoHeader.memoBlockSize = self._dcb.memoHeader.memoBlockSize
                check(lib.KesMemoCreateFile(_byref(dcb)), new_path, "create memo file")
                check(lib.KesMemoOpenFile(_byref(dcb)), new_path, "open memo file")
                new._memo_failure = 0
            for recno in range(1, len(new) + 1):
                raw = new._read_raw(recno)
                values = {}
                for c in memo_fields:
                    field = raw[c.offset:c.offset + c.length]
                    if self._memo_block(field, recno):
                        # Read as bytes: the copy needs the stored bytes, not text.
                        raw_codec = _fields.Codec(c.name, "B", c.length, 0, c.offset)
                        values[c.name] = self._read_memo(raw_codec, field, recno)
                record = bytearray(raw)
                for c in memo_fields:
                    record[c.offset:c.offset + c.length] = c.blank()
                record, memos = new._compose(record, values, "record %d" % recno)
                new._write_memos(record, memos, "record %d" % recno)
                buf = ctypes.create_string_buffer(bytes(record), len(record))
                check(lib.KesDataUpdateRecord(_byref(dcb), recno, buf), new_path, "sort")

    def check(self):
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
        return self._with_files_closed(_check.check_files)

    def repair(self):
        """Undo what a crash can leave: the record count is set from the
        whole records in the file, a trailing partial record is cut off and
        the unfinished-update marks are cleared; then every open index is
        rebuilt from the records. Gives the changes made, as a list of
        ``kesdb.Problem`` (kind "repaired", one at least for each index).
        The files are closed for the repair, which needs them to itself,
        and opened again after it."""
        self._require_writable("repair")
        return self._with_files_closed(_check.repair_files)

    def _with_files_closed(self, run):
        indexes = self._close_for_rewrite()
        try:
            return run(self._path, [(i.path, i._icb.recordFilter) for i in indexes])
        finally:
            self._reopen(indexes)

    # ---- locks ---------------------------------------------------------------

    def lock(self, *, shared=False, timeout=None):
        """Lock the table and its open indexes against other processes
        (``shared``: others may read but not change them) and re-read their
        headers, so that this process sees the other's changes. Waits up to
        ``timeout`` seconds (``None``: as long as it takes). Use as a
        context manager, or release with ``unlock``. Locks nest."""
        lock = _Lock(self, shared, timeout)
        lock._take()
        self._locks.append(lock)
        return lock

    def unlock(self):
        """Release the lock taken last, writing changed headers back."""
        if not self._locks:
            raise error_for(8404, self._path, "unlock")
        self._locks[-1].release()

    @property
    def locked(self):
        return bool(self._locks)


class _Lock:
    """A lock held on a table and its indexes (one ``KesLockEx`` list)."""

    def __init__(self, table, shared, timeout):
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

    def _take(self):
        table = self._table
        if not table._locks:
            # Taking the first lock re-reads the headers, which the engine
            # refuses while they hold unwritten changes.
            table.flush()
        failing = _u32(0)
        rc = _lib.library().KesLockEx(self._packs, _byref(failing), self._timeout)
        if rc:
            where = self._paths[failing.value - 1] if failing.value else table.path
            raise error_for(rc, where, "lock")
        self._held = True

    def release(self):
        if not self._held:
            return
        table = self._table
        failing = _u32(0)
        rc = _lib.library().KesUnlockEx(self._packs, _byref(failing))
        if rc:
            where = self._paths[failing.value - 1] if failing.value else table.path
            raise error_for(rc, where, "unlock")
        self._held = False
        table._locks = [lock for lock in table._locks if lock is not self]

    def __enter__(self):
        return self._table

    def __exit__(self, *exc):
        self.release()


class Index:
    """An open index of a table: ``find``, ``range`` and ``reindex``, and
    iteration over the table's records in key order."""

    def __init__(self, table, path):
        self.table = table
        self.path = os.fspath(path)
        self._name = _fs(path)
        self._open = False
        self._open_file()

    def _open_file(self):
        lib = _lib.library()
        table = self.table
        info = (ctypes.c_uint8 * _lib.IX4_INFO_SIZE)()
        check(lib.KesIx4InfoFile(self._name, _lib.OPEN_READ_SHARED, info, None), self.path,
              "open index")
        node_size = int.from_bytes(bytes(info[4:8]), "little")
        if node_size not in _NODE_SIZES:
            raise Error(8534, self.path, "open index", "node size %d" % node_size)
        icb = _lib.index_control_block(node_size)
        icb.dataFile = ctypes.addressof(table._dcb)
        icb.fileName = self._name
        icb.openMode = _lib.OPEN_READ_WRITE_SHARED
        icb.header.nodeSize = node_size
        flags = _lib.INDEX_RESEEK | (0 if table.writable else _lib.INDEX_READ_ONLY)
        rc = lib.KesIx4OpenFile(_byref(icb), flags)
        if rc == _RC_UNFINISHED_UPDATE:
            warnings.warn("%s: an earlier update of this index was left unfinished" % self.path,
                          UnfinishedUpdateWarning, stacklevel=4)
        elif rc:
            raise error_for(rc, self.path, "open index")
        self._icb = icb
        self._open = True

    def __repr__(self):
        return "<kesdb.Index %r on %r>" % (self.expression, self.path)

    @property
    def expression(self):
        return self._icb.header.keyExpression.decode("ascii", "replace")

    @property
    def unique(self):
        return not self._icb.header.keyFlags & _lib.KEYFLAG_RECNO_ORDER

    @property
    def key_length(self):
        return self._icb.header.keyLength

    def __len__(self):
        """The number of keys in the index."""
        return self._icb.header.keyCount

    def close(self):
        """Close the index; the table no longer keeps it up to date."""
        if not self._open:
            return
        self._open = False
        self.table._forget_index(self)
        check(_lib.library().KesIx4CloseFile(_byref(self._icb)), self.path, "close index")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _require_open(self):
        if not self._open:
            raise ValueError("the index %s is closed" % self.path)

    # ---- keys ----------------------------------------------------------------

    def _components(self):
        h = self._icb.header
        return [h.keyComponents[i] for i in range(h.keyComponentCount)]

    def key(self, value):
        """The key bytes the index holds for ``value``: one value for each
        component of the expression (a tuple when there are several), each
        what the component's field holds (str for text, a number, a date)."""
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
        if rc != _RC_RECORD_FILTERED:
            check(rc, self.path, "build key")
        return key.raw[:self.key_length]

    def _compare(self, a, b):
        return _lib.library().KesFuncIx4SortCmp(_byref(self._icb), a, b, None, 0)

    def _step(self, fn, key, recno, record, operation):
        rc = fn(_byref(self._icb), key, _byref(recno), record)
        if rc in (_RC_END_OF_INDEX, _RC_TOP_OF_INDEX, _RC_INDEX_EMPTY):
            return False
        check(rc, self.path, operation)
        return True

    def find(self, key):
        """The first record (in index order) whose key equals ``key``, or
        None. Text is compared with its field's trailing blanks, so "Ada"
        finds a NAME of "Ada" but not "Adam"."""
        want = self.key(key)
        lib = _lib.library()
        buf = ctypes.create_string_buffer(want, _lib.IX4_MAX_KEY_LENGTH + 4)
        recno = _u32(1)
        record = ctypes.create_string_buffer(self.table._dcb.header.recordLength)
        if not self._step(lib.KesIx4GetEqualOrGreater, buf, recno, record, "find"):
            return None
        if self._compare(buf, want) != 0:
            return None
        return self.table._record_from(record.raw, recno.value)

    def range(self, lo=None, hi=None, reverse=False):
        """The records whose keys lie from ``lo`` to ``hi`` (both included;
        ``None`` is open), in index order, or backwards with ``reverse``.
        ``lo`` comes first in the index's order (in a descending index, the
        larger value)."""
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
            if bound is not None and self._compare(key, bound) * past > 0:
                return
            yield self.table._record_from(record.raw, recno.value)
            self._require_open()
            ok = self._step(step, key, recno, record, "range")

    def __iter__(self):
        return self.range()

    def reindex(self):
        """Rebuild the index from the table's records."""
        self._require_open()
        lib = _lib.library()
        folder, base = os.path.split(os.path.abspath(self.path))
        work = os.path.join(folder, ".%s.%d.work" % (base, os.getpid()))
        key = ctypes.create_string_buffer(_lib.IX4_MAX_KEY_LENGTH + 4)
        recno = _u32(0)
        rc = lib.KesFuncIx4Reindex(_byref(self._icb), _fs(work), 0, key, _byref(recno))
        if rc:
            detail = None
            if recno.value:
                detail = "record %d has a key already present" % recno.value
            raise error_for(rc, self.path, "reindex", detail)

    def _zap(self):
        rc = _lib.library().KesIx4ZapHeader(_byref(self._icb))
        check(rc, self.path, "empty index")


def _descending(expression):
    """``expression`` with every part in descending order. DESCEND( may not
    enclose UPPER(, so an UPPER( part gets the DESCEND( inside it."""
    text = "".join(ch for ch in expression if ord(ch) > 32)
    parts, depth, start = [], 0, 0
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


def _memo_path(data_path):
    """The existing memo file of ``data_path`` (its stem with the extension
    DBT in any letter case), or None."""
    folder, base = os.path.split(os.path.abspath(data_path))
    stem = os.path.splitext(base)[0]
    exact = os.path.join(folder, stem + ".DBT")
    if os.path.exists(exact):
        return exact
    want = (stem + ".dbt").lower()
    for name in os.listdir(folder):
        if name.lower() == want:
            return os.path.join(folder, name)
    return None


def _write_byte(path, offset, value):
    """Write one byte into a closed file through the engine's file services."""
    lib = _lib.library()
    handle = _u32(0)
    check(lib.KesOpenFile(_fs(path), _lib.OPEN_READ_WRITE_SHARED, _byref(handle), None), path,
          "open")
    try:
        count = _u32(1)
        where = _u32(offset)
        check(lib.KesWriteAtFile(handle.value, _byref(count), bytes([value]), _byref(where), None),
              path, "write header")
    finally:
        lib.KesCloseFile(_byref(handle), None)
