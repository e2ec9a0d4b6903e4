"""Tables as pandas DataFrames and back.

pandas is optional: this module imports it only when one of its functions
runs, so ``import kesdb`` never loads it. Reading gives each field type the
dtype pandas users expect (numbers with decimals as float64 unless
``decimal=True``, integers as the nullable Int64, dates as datetime64[ns],
logicals as the nullable boolean, blanks as missing values). Writing infers
a schema from the frame the way ``kesdb import --create`` infers one from a
CSV file: field names made of the column names (upper case, other
characters as "_", at most 10, made unique), the narrowest field that holds
every value.
"""

import datetime
import decimal as _decimal
import math
import os
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Type, Union

from . import _fields

if TYPE_CHECKING:
    from .table import PathLike, Table

_BINARY_DTYPES = {"3": "int16", "4": "uint16", "5": "int32", "6": "uint32", "7": "int64",
                  "8": "uint64"}
_INT64 = 2 ** 63


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as e:
        raise ImportError("kesdb's DataFrame functions need pandas (Debian: python3-pandas; "
                          "pip: pandas)") from e
    return pandas


def read_dataframe(path: "PathLike", columns: Optional[Sequence[str]] = None,
                   index: Union[str, Sequence[str], None] = None, *, decimal: bool = False,
                   deleted: bool = False, encoding: Optional[str] = None,
                   errors: str = "strict", memo: bool = True) -> Any:
    """The table at ``path`` as a ``pandas.DataFrame``.

    ``columns`` picks fields (any letter case) in the order given;
    ``index`` names the field(s) that become the frame's index. N fields
    with decimals and Y fields are float64 (``decimal=True``: objects of
    ``decimal.Decimal``), N without decimals the nullable Int64, F float64,
    D datetime64[ns], L the nullable boolean, binary integers their numpy
    types, text and memo values objects; blank fields are missing values.
    Records marked deleted are left out unless ``deleted=True``.
    """
    from .table import Table
    with Table.open(path, encoding=encoding, errors=errors, memo=memo) as table:
        return to_dataframe(table, columns, index, decimal, deleted)


def _chosen(table: "Table", columns: Optional[Sequence[str]]) -> List[_fields.Codec]:
    if columns is None:
        return list(table._codecs)
    if isinstance(columns, str):
        raise TypeError("columns is a list of field names, not the str %r" % (columns,))
    by_name = {c.name.upper(): c for c in table._codecs}
    out = []
    for name in columns:
        codec = by_name.get(str(name).upper())
        if codec is None:
            raise KeyError("%s has no field %r" % (table.path, name))
        out.append(codec)
    return out


def _column(pd: Any, codec: _fields.Codec, values: List[Any], decimal: bool) -> Any:
    t = codec.type
    if t in "NY" and (codec.decimals or t == "Y" or any(
            isinstance(v, _decimal.Decimal) for v in values)):
        if decimal:
            return pd.Series(values, dtype=object)
        return pd.Series([math.nan if v is None else float(v) for v in values], dtype="float64")
    if t == "N":
        if all(v is None or -_INT64 <= v < _INT64 for v in values):
            return pd.Series(pd.array(values, dtype="Int64"))
        return pd.Series(values, dtype=object)
    if t == "F":
        return pd.Series([math.nan if v is None else v for v in values], dtype="float64")
    if t == "D":
        try:
            return pd.Series(pd.to_datetime(values), dtype="datetime64[ns]")
        except (ValueError, OverflowError):  # dates beyond datetime64[ns]'s years 1677..2262
            return pd.Series(values, dtype=object)
    if t == "L":
        return pd.Series(pd.array(values, dtype="boolean"))
    if t in _BINARY_DTYPES:
        return pd.Series(values, dtype=_BINARY_DTYPES[t])
    return pd.Series(values, dtype=object)


def to_dataframe(table: "Table", columns: Optional[Sequence[str]],
                 index: Union[str, Sequence[str], None], decimal: bool, deleted: bool) -> Any:
    pd = _pandas()
    chosen = _chosen(table, columns)
    values: List[List[Any]] = [[] for _ in chosen]
    for record in table.records(deleted=deleted):
        for column, codec in zip(values, chosen):
            column.append(record[codec.name])
    frame = pd.DataFrame({codec.name: _column(pd, codec, column, decimal)
                          for codec, column in zip(chosen, values)},
                         columns=[c.name for c in chosen])
    if index is not None:
        names = [index] if isinstance(index, str) else list(index)
        by_name = {c.name.upper(): c.name for c in chosen}
        try:
            frame = frame.set_index([by_name[str(n).upper()] for n in names])
        except KeyError as e:
            raise KeyError("index names %s, which is not among the columns read" % e) from None
    return frame


# ---- writing ------------------------------------------------------------------


def field_names(columns: Sequence[Any]) -> List[str]:
    """Field names for ``columns``: letters and digits upper-cased, other
    characters "_", "F" before a name that does not start with a letter,
    at most 10 characters, a number appended to repeats."""
    used = set()
    out = []
    for column in columns:
        name = "".join(ch.upper() if ch.isascii() and ch.isalnum() else "_"
                       for ch in str(column))
        if not name or not ("A" <= name[0] <= "Z"):
            name = "F" + name
        name = name[:10]
        n = 2
        while name in used:
            suffix = str(n)
            name = name[:10 - len(suffix)] + suffix
            n += 1
        used.add(name)
        out.append(name)
    return out


def _decimal_places(value: Any) -> Tuple[int, int]:
    """(characters before the point, sign included; digits after it) of a
    number's shortest exact text."""
    integer = _fields.as_integer(value)
    if integer is not None:
        exact = _decimal.Decimal(integer)
    elif isinstance(value, _decimal.Decimal):
        exact = value
    else:
        exact = _decimal.Decimal(repr(float(value)))
    sign, digits, exponent = exact.as_tuple()
    places = -exponent if isinstance(exponent, int) and exponent < 0 else 0
    whole = len(str(abs(int(exact)))) + (1 if sign else 0)
    return whole, places


def _number_field(name: str, values: List[Any], floating: bool) -> Tuple[Any, ...]:
    whole, places = 1, 0
    for v in values:
        w, p = _decimal_places(v)
        whole, places = max(whole, w), max(places, p)
    if floating:
        places = max(places, 1)  # keep a float column floating when read back
    if whole > _fields.MAX_NUMBER or (places and whole + 2 > _fields.MAX_NUMBER):
        raise ValueError("column %s: %d digits before the point do not fit an N field of %d"
                         % (name, whole, _fields.MAX_NUMBER))
    if places:
        places = min(places, _fields.MAX_NUMBER - whole - 1)
        return (name, "N", whole + 1 + places, places)
    return (name, "N", whole)


def _infer(name: str, series: Any, encoding: str, long_char: bool) -> Tuple[Any, ...]:
    pd = _pandas()
    api = pd.api.types
    present = [v for v in series.tolist() if not _fields.is_missing(v)]
    if api.is_bool_dtype(series.dtype):
        return (name, "L")
    if api.is_datetime64_any_dtype(series.dtype):
        return (name, "D")
    if api.is_integer_dtype(series.dtype):
        return _number_field(name, present, False)
    if api.is_float_dtype(series.dtype):
        finite = [v for v in present if math.isfinite(v)]
        return _number_field(name, finite, True)
    if not present:
        return (name, "C", 1)
    if all(isinstance(v, bool) for v in present):
        return (name, "L")
    if all(isinstance(v, (datetime.date, pd.Timestamp)) for v in present):
        return (name, "D")
    if all(isinstance(v, int) or isinstance(v, _decimal.Decimal) for v in present):
        return _number_field(name, present, False)
    if all(isinstance(v, str) for v in present):
        width = max(len(v.encode(encoding, "replace")) for v in present)
        limit = _fields.MAX_LONG_CHAR if long_char else _fields.MAX_CHAR
        if width > limit:
            return (name, "M")
        return (name, "C", max(width, 1))
    if all(isinstance(v, (bytes, bytearray)) for v in present):
        return (name, "B")
    kinds = sorted({type(v).__name__ for v in present})
    raise TypeError("column %s mixes values kesdb cannot store in one field: %s"
                    % (name, ", ".join(kinds)))


def infer_fields(frame: Any, encoding: str = "cp850", long_char: bool = False
                 ) -> List[Tuple[Any, ...]]:
    """The field list ``Table.create`` takes, inferred from ``frame``."""
    names = field_names(list(frame.columns))
    return [_infer(name, frame.iloc[:, i], encoding, long_char)
            for i, name in enumerate(names)]


def from_dataframe(cls: Type["Table"], path: "PathLike", frame: Any,
                   codepage: Union[int, str, None], memo_block_size: Optional[int],
                   long_char: bool, index: bool) -> "Table":
    from .table import _python_codec
    _pandas()
    if index:
        frame = frame.reset_index()
    page = _fields.DEFAULT_CODEPAGE if codepage is None else _fields.codepage_number(codepage)
    fields = infer_fields(frame, _python_codec(page), long_char)
    has_memo = any(f[1] in "MBG" for f in fields)
    table = cls.create(path, fields, codepage=page, long_char=long_char,
                       memo_block_size=memo_block_size if has_memo else None)
    try:
        _append_rows(table, frame, [f[0] for f in fields])
    except BaseException:
        table.close()
        for created in (os.fspath(path), os.path.splitext(os.fspath(path))[0] + ".DBT"):
            if os.path.exists(created):
                os.unlink(created)
        raise
    return table


def append_dataframe(table: "Table", frame: Any) -> List[int]:
    _pandas()
    by_name = {c.name.upper(): c.name for c in table._codecs}
    names = []
    for column in frame.columns:
        name = by_name.get(str(column).upper())
        if name is None:
            raise KeyError("%s has no field for column %r" % (table.path, column))
        names.append(name)
    return _append_rows(table, frame, names)


def _append_rows(table: "Table", frame: Any, names: List[str]) -> List[int]:
    added = []
    with table._lock:
        for row in frame.itertuples(index=False, name=None):
            values: Dict[str, Any] = dict(zip(names, row))
            added.append(table.append(values))
    return added
