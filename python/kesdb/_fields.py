"""Field values: record bytes to Python values and back.

A record is the deletion mark followed by each field's bytes at its offset;
this module knows the bytes of each field type and nothing about files. The
table (``table.py``) reads and writes records and memo values through the
library and calls ``decode``/``encode`` here for every other field.

Every conversion back to bytes checks that the value fits: a text longer
than its field, a number with more digits than its width, an integer beyond
a binary field's range are refused with ``Misfit`` (which the table turns
into a ``ValueError`` naming field and record), never cut short.
"""

import collections
import datetime
import decimal
import struct

# Language driver byte (header offset 29) to code page, for the code pages
# Python has a codec for. The first entry for a code page is the one
# ``create`` writes.
_LANGUAGE_DRIVERS = [
    (0x01, 437), (0x02, 850), (0x03, 1252), (0x64, 852), (0x65, 866), (0x66, 865),
    (0x67, 861), (0x6A, 737), (0x6B, 857), (0x6C, 863), (0x24, 860), (0xC8, 1250),
    (0xC9, 1251), (0xCA, 1254), (0xCB, 1253), (0xCC, 1257), (0x7D, 1255), (0x7E, 1256),
    (0x7C, 874), (0x7B, 932), (0x7A, 936), (0x79, 949), (0x78, 950),
    (0x08, 865), (0x09, 437), (0x0A, 850), (0x0B, 437), (0x0D, 437), (0x0E, 850),
    (0x0F, 437), (0x10, 850), (0x11, 437), (0x12, 850), (0x13, 932), (0x14, 850),
    (0x15, 437), (0x16, 850), (0x17, 865), (0x18, 437), (0x19, 437), (0x1A, 850),
    (0x1B, 437), (0x1C, 863), (0x1D, 850), (0x1F, 852), (0x22, 852), (0x23, 852),
    (0x25, 850), (0x26, 866), (0x37, 850), (0x40, 852), (0x4D, 936), (0x4E, 949),
    (0x4F, 950), (0x50, 874), (0x57, 1252), (0x58, 1252), (0x59, 1252), (0x86, 737),
    (0x87, 852), (0x88, 857),
]
CODEPAGE_OF_DRIVER = {}
DRIVER_OF_CODEPAGE = {}
for _driver, _page in _LANGUAGE_DRIVERS:
    CODEPAGE_OF_DRIVER.setdefault(_driver, _page)
    DRIVER_OF_CODEPAGE.setdefault(_page, _driver)
DEFAULT_CODEPAGE = 850
LANGUAGE_DRIVER_OFFSET = 29

MEMO_TYPES = b"MBG"
# Binary integer types: struct format and width.
_BINARY = {"3": "<h", "4": "<H", "5": "<i", "6": "<I", "7": "<q", "8": "<Q"}
_CURRENCY_SCALE = decimal.Decimal(10000)
FIXED_LENGTHS = {"3": 2, "4": 2, "5": 4, "6": 4, "7": 8, "8": 8, "Y": 8}
DEFAULT_LENGTHS = {"D": 8, "L": 1, "M": 10, "B": 10, "G": 10}


class Misfit(Exception):
    """A value that does not fit its field (the reason is the message)."""


def codepage_number(codepage):
    """A code page given as 1252, "1252" or "cp1252" as a number."""
    if isinstance(codepage, int):
        return codepage
    text = str(codepage).lower()
    if text.startswith("cp"):
        text = text[2:]
    if not text.isdigit():
        raise ValueError("code page %r is not a number such as 1252 or 'cp1252'" % (codepage,))
    return int(text)


def encoding_of(codepage):
    return "cp%d" % codepage


class Field(collections.namedtuple("Field", "name type length decimals")):
    """A field of a table: name, type letter, length and decimals."""

    __slots__ = ()


class Codec:
    """One field of an open table, with its offset in the record, and the
    conversions between its bytes and Python values."""

    __slots__ = ("name", "type", "length", "decimals", "offset")

    def __init__(self, name, type, length, decimals, offset):
        self.name = name
        self.type = type
        self.length = length
        self.decimals = decimals
        self.offset = offset

    def public(self):
        return Field(self.name, self.type, self.length, self.decimals)

    @property
    def is_memo(self):
        return self.type.encode() in MEMO_TYPES

    def describe(self):
        if self.type in "NF" and self.decimals:
            return "%s(%d,%d)" % (self.type, self.length, self.decimals)
        return "%s(%d)" % (self.type, self.length)

    # ---- bytes to value ---------------------------------------------------

    def decode(self, raw, encoding):
        t = self.type
        if t == "C":
            return raw.decode(encoding).rstrip(" ")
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
            text = raw.strip(b" \x00")
            if not text or text == b"00000000":
                return None
            return datetime.date(int(text[0:4]), int(text[4:6]), int(text[6:8]))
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

    def blank(self):
        if self.type in _BINARY or self.type == "Y":
            return bytes(self.length)
        return b" " * self.length

    def encode(self, value, encoding):
        """The field's bytes for ``value`` (``None`` is the empty value)."""
        if value is None:
            if self.type == "L":
                return b"?"
            return self.blank()
        t = self.type
        if t == "C":
            if not isinstance(value, str):
                raise Misfit("%r is not a str" % (value,))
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
            if isinstance(value, datetime.datetime) or not isinstance(value, datetime.date):
                raise Misfit("%r is not a datetime.date" % (value,))
            if value.year < 1000:
                raise Misfit("%s has fewer than four year digits" % value.isoformat())
            return value.strftime("%Y%m%d").encode("ascii")
        if t == "L":
            if value is True:
                return b"T"
            if value is False:
                return b"F"
            raise Misfit("%r is not True, False or None" % (value,))
        if t in _BINARY:
            if isinstance(value, bool) or not isinstance(value, int):
                raise Misfit("%r is not an int" % (value,))
            try:
                return struct.pack(_BINARY[t], value)
            except struct.error:
                raise Misfit("%d is out of range for a %d-byte %s integer" % (
                    value, self.length, "unsigned" if t in "468" else "signed"))
        if t == "Y":
            number = _exact_decimal(value, 4)
            units = number * _CURRENCY_SCALE
            try:
                return struct.pack("<q", int(units))
            except struct.error:
                raise Misfit("%s is out of range for a currency field" % number)
        if isinstance(value, (bytes, bytearray)):
            if len(value) > self.length:
                raise Misfit("%d bytes do not fit %s" % (len(value), self.describe()))
            return bytes(value).ljust(self.length, b" ")
        raise Misfit("type %r fields take bytes, not %r" % (t, value))

    def _encode_number(self, value):
        if isinstance(value, bool):
            raise Misfit("%r is not a number" % (value,))
        if self.type == "F" and isinstance(value, (int, float, decimal.Decimal)):
            number = float(value)
            if number != number or number in (float("inf"), float("-inf")):
                raise Misfit("%r has no decimal text" % (value,))
            text = "%.*f" % (self.decimals, number)
        else:
            number = _exact_decimal(value, self.decimals)
            text = "{:.{}f}".format(number, self.decimals)
        if text.startswith("-") and not text.strip("-0."):
            text = text[1:]
        if len(text) > self.length:
            raise Misfit("%s needs %d characters, more than %s has" % (
                text, len(text), self.describe()))
        return text.rjust(self.length).encode("ascii")


def _exact_decimal(value, places):
    """``value`` as a Decimal of at most ``places`` decimals. Integers and
    Decimals must have no more decimals than that (they are exact, so losing
    digits would be a silent change); floats are rounded to the places,
    since they hold no exact decimal digits to lose."""
    if isinstance(value, bool):
        raise Misfit("%r is not a number" % (value,))
    if isinstance(value, int):
        return decimal.Decimal(value)
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            raise Misfit("%r has no decimal text" % (value,))
        return decimal.Decimal(repr(value)).quantize(
            decimal.Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)
    if isinstance(value, decimal.Decimal):
        if not value.is_finite():
            raise Misfit("%r has no decimal text" % (value,))
        exponent = value.as_tuple().exponent
        if exponent < -places and value != value.quantize(decimal.Decimal(1).scaleb(-places),
                                                          rounding=decimal.ROUND_DOWN):
            raise Misfit("%s has more than %d decimals" % (value, places))
        return value
    raise Misfit("%r is not a number" % (value,))


def _short(text, limit=40):
    return text if len(text) <= limit else text[:limit] + "..."


def layout(fields):
    """Check a ``create`` field list and give (name, type, length, decimals)
    tuples with the default lengths filled in."""
    out = []
    seen = set()
    for entry in fields:
        entry = tuple(entry)
        if len(entry) < 2 or len(entry) > 4:
            raise ValueError("a field is (name, type, length[, decimals]), not %r" % (entry,))
        name, type_ = entry[0], entry[1]
        if not isinstance(name, str) or not name or len(name) > 10 or not name.isascii():
            raise ValueError("field name %r must be 1 to 10 ASCII characters" % (name,))
        if name.upper() in seen:
            raise ValueError("field name %r appears twice" % name)
        seen.add(name.upper())
        if not isinstance(type_, str) or len(type_) != 1:
            raise ValueError("field %s: type %r must be one letter" % (name, type_))
        type_ = type_.upper()
        length = entry[2] if len(entry) > 2 else None
        decimals = entry[3] if len(entry) > 3 else 0
        if type_ in FIXED_LENGTHS:
            if length not in (None, FIXED_LENGTHS[type_]):
                raise ValueError("field %s: type %s is %d bytes long, not %r" % (
                    name, type_, FIXED_LENGTHS[type_], length))
            length = FIXED_LENGTHS[type_]
        elif length is None:
            if type_ not in DEFAULT_LENGTHS:
                raise ValueError("field %s: type %s needs a length" % (name, type_))
            length = DEFAULT_LENGTHS[type_]
        limit = 65534 if type_ == "C" else 255
        if not isinstance(length, int) or not 1 <= length <= limit:
            raise ValueError("field %s: length %r is not 1..%d" % (name, length, limit))
        if type_ == "D" and length != 8:
            raise ValueError("field %s: a date field is 8 bytes long" % name)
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
