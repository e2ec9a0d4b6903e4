"""Field values: record bytes to Python values and back.

A record is the deletion mark followed by each field's bytes at its offset;
this module knows the bytes of each field type and nothing about files. The
table (``table.py``) reads and writes records and memo values through the
library and calls ``decode``/``encode`` here for every other field.

Every conversion back to bytes checks that the value fits: a text longer
than its field, a number with more digits than its width, an integer beyond
a binary field's range are refused with ``Misfit`` (which the table turns
into a ``ValueError`` naming field and record), never cut short; a value of
a type the field does not take with ``WrongType`` (a ``TypeError`` there).
Values from numpy and pandas are taken as their Python kin: integers of any
width and anything with ``__index__``, real numbers, numpy booleans,
``datetime.datetime`` and ``pandas.Timestamp`` at midnight for dates; NaN,
``NaT`` and ``pandas.NA`` write a blank field.
"""

import datetime
import decimal
import functools
import math
import numbers
import re
import struct
from typing import Any, Iterable, List, NamedTuple, Optional, Sequence, Tuple

from . import _lib

DEFAULT_CODEPAGE = 850
LANGUAGE_DRIVER_OFFSET = 29


@functools.lru_cache(maxsize=None)
def codepage_of_language(language: int) -> int:
    """The code page a language driver byte names, 0 when it names none
    (the library's table, asked once per byte)."""
    return int(_lib.library().KesCodePageOfLanguage(language))


@functools.lru_cache(maxsize=None)
def language_of_codepage(codepage: int) -> int:
    """The language driver byte a new file in ``codepage`` gets, 0 when
    the library's table has none."""
    return int(_lib.library().KesLanguageOfCodePage(codepage))


@functools.lru_cache(maxsize=None)
def fixed_length(type_: str) -> int:
    """The width of a field type whose width follows from its letter
    (binary integers, currency), 0 for any other (the library's table,
    asked once per letter)."""
    return int(_lib.library().KesFieldWidthOfType(ord(type_)))


MEMO_TYPES = b"MBG"
# Binary integer types: struct format and width.
_BINARY = {"3": "<h", "4": "<H", "5": "<i", "6": "<I", "7": "<q", "8": "<Q"}
_CURRENCY_SCALE = decimal.Decimal(10000)
DEFAULT_LENGTHS = {"D": 8, "L": 1, "M": 10, "B": 10, "G": 10}
KNOWN_TYPES = "CNFDLMBG345678Y"
# The widths dBASE tools accept: a character field of up to 254 bytes (the
# engine stores longer ones in the decimals byte, which only it reads) and
# numbers of up to 20 characters.
MAX_CHAR = 254
MAX_LONG_CHAR = 65534
MAX_NUMBER = 20
_FIELD_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,9}\Z")


class Misfit(Exception):
    """A value that does not fit its field (the reason is the message)."""


class WrongType(Misfit):
    """A value of a type the field does not take."""


def codepage_number(codepage: object) -> int:
    """A code page given as 1252, "1252" or "cp1252" as a number."""
    if isinstance(codepage, int) and not isinstance(codepage, bool):
        return codepage
    text = str(codepage).lower()
    if text.startswith("cp"):
        text = text[2:]
    if not text.isdigit():
        raise ValueError("code page %r is not a number such as 1252 or 'cp1252'" % (codepage,))
    return int(text)


def encoding_of(codepage: int) -> str:
    return "cp%d" % codepage


def encoding_of_cpg(text: str) -> Optional[str]:
    """The Python codec a GDAL ``.cpg`` file names ("UTF-8", "1252",
    "ANSI 1251", "ISO-8859-1", "88591", "CP850"), or None."""
    word = text.strip().upper().replace(" ", "")
    if not word:
        return None
    for prefix in ("ANSI", "OEM", "CP", "WINDOWS-", "IBM"):
        if word.startswith(prefix) and word[len(prefix):].isdigit():
            word = word[len(prefix):]
            break
    if word.isdigit():
        number = int(word)
        if 88591 <= number <= 885916:  # GDAL writes ISO-8859-n as 8859n
            return "iso8859-%d" % (number - 88590)
        return "cp%d" % number
    if word.startswith("8859"):
        word = "ISO" + word
    try:
        import codecs
        return codecs.lookup(word).name
    except LookupError:
        return None


class Field(NamedTuple):
    """A field of a table: name, type letter, length and decimals."""

    name: str
    type: str
    length: int
    decimals: int


def is_missing(value: object) -> bool:
    """True for the values pandas and numpy use for "no value": None, NaN,
    ``NaT`` and ``pandas.NA``. Such a value writes a blank field."""
    if value is None:
        return True
    kind = type(value).__name__
    if kind in ("NaTType", "NAType"):
        return True
    if isinstance(value, float) or (isinstance(value, numbers.Real)
                                    and not isinstance(value, numbers.Integral)):
        try:
            return math.isnan(value)
        except (TypeError, ValueError):
            return False
    if kind == "datetime64":
        return str(value) == "NaT"
    return False


def _is_bool(value: object) -> bool:
    """``bool`` and numpy's ``bool_``, which is no subclass of it."""
    return isinstance(value, bool) or (type(value).__name__ in ("bool_", "bool8")
                                       and type(value).__module__ == "numpy")


def as_integer(value: object) -> Optional[int]:
    """An integral number (``int``, numpy integers, anything with
    ``__index__``) as an int, else None. Booleans are not numbers here."""
    if _is_bool(value):
        return None
    if isinstance(value, numbers.Integral):
        return int(value)
    index = getattr(type(value), "__index__", None)
    if index is not None:
        try:
            return int(index(value))
        except TypeError:
            return None
    return None


def _as_date(value: object) -> datetime.date:
    if type(value).__name__ == "datetime64":
        import numpy
        value = numpy.datetime64(value, "us").astype(datetime.datetime)  # type: ignore
    if isinstance(value, datetime.datetime):
        nanoseconds = int(getattr(value, "nanosecond", 0))  # pandas.Timestamp has them
        if (value.hour, value.minute, value.second, value.microsecond, nanoseconds) != (
                0, 0, 0, 0, 0):
            raise Misfit("%s has a time of day; a D field holds dates only" % value)
        return value.date()
    if isinstance(value, datetime.date):
        return value
    raise WrongType("%r is not a datetime.date" % (value,))


class Codec:
    """One field of an open table, with its offset in the record, and the
    conversions between its bytes and Python values."""

    __slots__ = ("name", "type", "length", "decimals", "offset")

    def __init__(self, name: str, type: str, length: int, decimals: int, offset: int) -> None:
        self.name = name
        self.type = type
        self.length = length
        self.decimals = decimals
        self.offset = offset

    def public(self) -> Field:
        return Field(self.name, self.type, self.length, self.decimals)

    @property
    def is_memo(self) -> bool:
        return self.type.encode() in MEMO_TYPES

    def describe(self) -> str:
        if self.type in "NF" and self.decimals:
            return "%s(%d,%d)" % (self.type, self.length, self.decimals)
        return "%s(%d)" % (self.type, self.length)

    # ---- bytes to value ---------------------------------------------------

    def decode(self, raw: bytes, encoding: str, errors: str = "strict") -> Any:
        t = self.type
        if t == "C":
            return raw.decode(encoding, errors).rstrip(" ")
        if t in "NF":
            text = raw.strip(b" \x00").decode("ascii", "replace")
            if not text or text == "." or set(text) <= set("*"):
                return None
            if t == "F":
                return float(text.replace(",", "."))
            value = decimal.Decimal(text.replace(",", "."))
            if self.decimals:
                return value
            return int(value) if value == value.to_integral_value() else value
        if t == "D":
            digits = raw.strip(b" \x00")
            if not digits or digits == b"00000000":
                return None
            return datetime.date(int(digits[0:4]), int(digits[4:6]), int(digits[6:8]))
        if t == "L":
            c = raw[:1]
            if c in (b"T", b"t", b"Y", b"y"):
                return True
            if c in (b"F", b"f", b"N", b"n"):
                return False
            return None
        if t in _BINARY:
            return struct.unpack(_BINARY[t], raw)[0]
        if t == "Y":
            return decimal.Decimal(struct.unpack("<q", raw)[0]) / _CURRENCY_SCALE
        return bytes(raw)

    # ---- value to bytes ---------------------------------------------------

    def blank(self) -> bytes:
        # Visual FoxPro keeps a memo reference as a 4-byte binary number.
        if self.type in _BINARY or self.type == "Y" or (self.is_memo and self.length == 4):
            return bytes(self.length)
        return b" " * self.length

    def encode(self, value: object, encoding: str) -> bytes:
        """The field's bytes for ``value``; ``None``, NaN, ``NaT`` and
        ``pandas.NA`` are the empty value."""
        if is_missing(value):
            if self.type == "L":
                return b"?"
            return self.blank()
        t = self.type
        if t == "C":
            if not isinstance(value, str):
                raise WrongType("%r is not a str" % (value,))
            try:
                raw = value.encode(encoding)
            except UnicodeEncodeError as e:
                raise Misfit("%r cannot be written in %s (%s)" % (value, encoding, e.reason))
            if len(raw) > self.length:
                raise Misfit(
                    "%d bytes do not fit %s: %r" % (len(raw), self.describe(), _short(value))
                )
            return raw.ljust(self.length, b" ")
        if t in "NF":
            return self._encode_number(value)
        if t == "D":
            day = _as_date(value)
            if day.year < 1000:
                raise Misfit("%s has fewer than four year digits" % day.isoformat())
            return day.strftime("%Y%m%d").encode("ascii")
        if t == "L":
            if _is_bool(value):
                return b"T" if value else b"F"
            raise WrongType("%r is not True, False or None" % (value,))
        if t in _BINARY:
            number = as_integer(value)
            if number is None:
                raise WrongType("%r is not an integer" % (value,))
            try:
                return struct.pack(_BINARY[t], number)
            except struct.error:
                raise Misfit("%d is out of range for a %d-byte %s integer" % (
                    number, self.length, "unsigned" if t in "468" else "signed"))
        if t == "Y":
            exact = _exact_decimal(value, 4)
            units = exact * _CURRENCY_SCALE
            try:
                return struct.pack("<q", int(units))
            except struct.error:
                raise Misfit("%s is out of range for a currency field" % exact)
        if isinstance(value, (bytes, bytearray)):
            if len(value) > self.length:
                raise Misfit("%d bytes do not fit %s" % (len(value), self.describe()))
            return bytes(value).ljust(self.length, b" ")
        raise WrongType("type %r fields take bytes, not %r" % (t, value))

    def _encode_number(self, value: object) -> bytes:
        if self.type == "F" and not _is_bool(value) and (
                isinstance(value, (numbers.Real, decimal.Decimal))
                or as_integer(value) is not None):
            number = float(value)  # type: ignore[arg-type]
            if math.isinf(number) or math.isnan(number):
                raise Misfit("%r has no decimal text" % (value,))
            text = "%.*f" % (self.decimals, number)
        else:
            exact = _exact_decimal(value, self.decimals)
            text = "{:.{}f}".format(exact, self.decimals)
        if text.startswith("-") and not text.strip("-0."):
            text = text[1:]
        if len(text) > self.length:
            raise Misfit("%s needs %d characters, more than %s has" % (
                text, len(text), self.describe()))
        return text.rjust(self.length).encode("ascii")


def _exact_decimal(value: object, places: int) -> decimal.Decimal:
    """``value`` as a Decimal of at most ``places`` decimals. Integers and
    Decimals must have no more decimals than that (they are exact, so losing
    digits would be a silent change); other real numbers (float, numpy's
    floats) are rounded to the places, since they hold no exact decimal
    digits to lose."""
    if _is_bool(value):
        raise WrongType("%r is not a number" % (value,))
    integer = as_integer(value)
    if integer is not None:
        return decimal.Decimal(integer)
    if isinstance(value, decimal.Decimal):
        if not value.is_finite():
            raise Misfit("%r has no decimal text" % (value,))
        exponent = value.as_tuple().exponent
        if isinstance(exponent, int) and exponent < -places and value != value.quantize(
                decimal.Decimal(1).scaleb(-places), rounding=decimal.ROUND_DOWN):
            raise Misfit("%s has more than %d decimals" % (value, places))
        return value
    if isinstance(value, numbers.Real):
        number = float(value)
        if math.isnan(number) or math.isinf(number):
            raise Misfit("%r has no decimal text" % (value,))
        return decimal.Decimal(repr(number)).quantize(
            decimal.Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)
    raise WrongType("%r is not a number" % (value,))


def _short(text: str, limit: int = 40) -> str:
    return text if len(text) <= limit else text[:limit] + "..."


def layout(fields: Iterable[Sequence[Any]], long_char: bool = False
           ) -> List[Tuple[str, str, int, int]]:
    """Check a ``create`` field list and give (name, type, length, decimals)
    tuples with the default lengths filled in. Refuses what dBASE tools
    refuse, naming the field."""
    out: List[Tuple[str, str, int, int]] = []
    seen = set()
    for given in fields:
        entry = tuple(given)
        if len(entry) < 2 or len(entry) > 4:
            raise ValueError("a field is (name, type, length[, decimals]), not %r" % (entry,))
        name, type_ = entry[0], entry[1]
        if not isinstance(name, str) or not _FIELD_NAME.match(name):
            raise ValueError("field name %r must be 1 to 10 letters, digits or underscores, "
                             "starting with a letter" % (name,))
        if name.upper() in seen:
            raise ValueError("field name %r appears twice" % name)
        seen.add(name.upper())
        if not isinstance(type_, str) or len(type_) != 1:
            raise ValueError("field %s: type %r must be one letter" % (name, type_))
        type_ = type_.upper()
        if type_ not in KNOWN_TYPES:
            raise ValueError("field %s: type %r is not one of %s" % (name, type_, KNOWN_TYPES))
        length = entry[2] if len(entry) > 2 else None
        decimals = entry[3] if len(entry) > 3 else 0
        fixed = fixed_length(type_)
        if fixed:
            if length not in (None, fixed):
                raise ValueError("field %s: type %s is %d bytes long, not %r" % (
                    name, type_, fixed, length))
            length = fixed
        elif length is None:
            if type_ not in DEFAULT_LENGTHS:
                raise ValueError("field %s: type %s needs a length" % (name, type_))
            length = DEFAULT_LENGTHS[type_]
        if type_ == "C":
            limit = MAX_LONG_CHAR if long_char else MAX_CHAR
        elif type_ in "NF":
            limit = MAX_NUMBER
        else:
            limit = 255
        if not isinstance(length, int) or isinstance(length, bool) or not 1 <= length <= limit:
            hint = " (long_char=True allows up to %d)" % MAX_LONG_CHAR if (
                type_ == "C" and not long_char and isinstance(length, int)
                and MAX_CHAR < length <= MAX_LONG_CHAR) else ""
            raise ValueError("field %s: length %r is not 1..%d%s" % (name, length, limit, hint))
        if type_ == "D" and length != 8:
            raise ValueError("field %s: a date field is 8 bytes long" % name)
        if type_ in "MBG" and length != 10:
            raise ValueError("field %s: a memo field is 10 bytes long" % name)
        if not isinstance(decimals, int) or decimals < 0 or decimals > 255:
            raise ValueError("field %s: decimals %r is not 0..255" % (name, decimals))
        if decimals and type_ not in "NF":
            raise ValueError("field %s: only N and F fields have decimals" % name)
        if type_ in "NF" and decimals and decimals > length - 2:
            raise ValueError("field %s: %d decimals leave no room for digits in %d" % (
                name, decimals, length))
        out.append((name, type_, length, decimals))
    if not out:
        raise ValueError("a table needs at least one field")
    return out
