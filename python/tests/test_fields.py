"""Every field type to and from Python values, and values that do not fit."""

import datetime
import decimal
import os

import pytest

import kesdb

D = decimal.Decimal

FIELDS = [
    ("TEXT", "C", 12),
    ("LONGTEXT", "C", 300),
    ("AMOUNT", "N", 9, 2),
    ("COUNT", "N", 6),
    ("RATIO", "F", 12, 4),
    ("BORN", "D"),
    ("OK", "L"),
    ("NOTE", "M"),
    ("S16", "3"),
    ("U16", "4"),
    ("S32", "5"),
    ("U32", "6"),
    ("S64", "7"),
    ("U64", "8"),
    ("CASH", "Y"),
]

# (field, value written, value read back); None is the empty value.
ROUND_TRIPS = [
    ("TEXT", "hello", "hello"),
    ("TEXT", "trailing  ", "trailing"),
    ("TEXT", "  lead", "  lead"),
    ("TEXT", "Grüße é", "Grüße é"),
    ("TEXT", "", ""),
    ("TEXT", "x" * 12, "x" * 12),
    ("LONGTEXT", "y" * 300, "y" * 300),
    ("AMOUNT", D("123456.78"), D("123456.78")),
    ("AMOUNT", D("-12345.67"), D("-12345.67")),
    ("AMOUNT", 7, D("7.00")),
    ("AMOUNT", D("0.1"), D("0.10")),
    ("AMOUNT", 2.675, D("2.68")),
    ("AMOUNT", None, None),
    ("COUNT", 999999, 999999),
    ("COUNT", -99999, -99999),
    ("COUNT", 0, 0),
    ("RATIO", 1.5, 1.5),
    ("RATIO", -0.0625, -0.0625),
    ("BORN", datetime.date(1815, 12, 10), datetime.date(1815, 12, 10)),
    ("BORN", None, None),
    ("OK", True, True),
    ("OK", False, False),
    ("OK", None, None),
    ("NOTE", "a memo\nwith lines", "a memo\nwith lines"),
    ("NOTE", "", ""),
    ("NOTE", None, ""),
    ("S16", -32768, -32768),
    ("U16", 65535, 65535),
    ("S32", -2**31, -2**31),
    ("U32", 2**32 - 1, 2**32 - 1),
    ("S64", -2**63, -2**63),
    ("U64", 2**64 - 1, 2**64 - 1),
    ("CASH", D("-922337203685477.5808"), D("-922337203685477.5808")),
    ("CASH", D("12.3456"), D("12.3456")),
]

# (field, value) pairs that do not fit and must be refused.
# (field, value, exception): values that do not fit are ValueError, values
# of a type the field does not take TypeError; either names the field.
MISFITS = [
    ("TEXT", "x" * 13, ValueError),
    ("TEXT", "ü" * 12 + "z", ValueError),
    ("TEXT", 5, TypeError),
    ("TEXT", "\u4e2d", ValueError),
    ("AMOUNT", D("1234567.00"), ValueError),
    ("AMOUNT", D("1.005"), ValueError),
    ("AMOUNT", "12", TypeError),
    ("AMOUNT", True, TypeError),
    ("COUNT", 1000000, ValueError),
    ("COUNT", D("1.5"), ValueError),
    ("COUNT", float("inf"), ValueError),
    ("BORN", "2020-01-01", TypeError),
    ("BORN", datetime.datetime(2020, 1, 1, 12, 0), ValueError),
    ("OK", 1, TypeError),
    ("S16", 32768, ValueError),
    ("U16", -1, ValueError),
    ("S32", 2**31, ValueError),
    ("U64", 2**64, ValueError),
    ("S64", 1.0, TypeError),
    ("CASH", D("0.00001"), ValueError),
    ("NOTE", 12, TypeError),
]


@pytest.fixture
def table(tmp_path):
    with kesdb.Table.create(os.path.join(tmp_path, "all.dbf"), FIELDS, codepage=1252,
                            long_char=True) as t:
        yield t


def test_fields_describe_the_table(table):
    assert [tuple(f) for f in table.fields] == [
        ("TEXT", "C", 12, 0), ("LONGTEXT", "C", 300, 0), ("AMOUNT", "N", 9, 2),
        ("COUNT", "N", 6, 0), ("RATIO", "F", 12, 4), ("BORN", "D", 8, 0), ("OK", "L", 1, 0),
        ("NOTE", "M", 10, 0), ("S16", "3", 2, 0), ("U16", "4", 2, 0), ("S32", "5", 4, 0),
        ("U32", "6", 4, 0), ("S64", "7", 8, 0), ("U64", "8", 8, 0), ("CASH", "Y", 8, 0),
    ]
    assert table.encoding == "cp1252"


@pytest.mark.parametrize("field,written,read", ROUND_TRIPS,
                         ids=["%s=%r" % (c[0], c[1]) for c in ROUND_TRIPS])
def test_round_trip_through_the_file(table, field, written, read):
    recno = table.append({field: written})
    table.close()
    with kesdb.Table.open(table.path) as again:
        value = again.record(recno)[field]
    assert value == read and type(value) is type(read)


def test_update_rewrites_only_the_fields_named(table):
    recno = table.append(TEXT="keep", COUNT=1, NOTE="first note")
    table.update(recno, {"count": 2, "note": "second"})
    record = table.record(recno)
    assert (record["TEXT"], record["COUNT"], record["NOTE"]) == ("keep", 2, "second")


@pytest.mark.parametrize("field,value,error", MISFITS,
                         ids=["%s=%r" % c[:2] for c in MISFITS])
def test_values_that_do_not_fit_are_refused_naming_field_and_record(table, field, value, error):
    table.append(TEXT="before")
    with pytest.raises(error) as new:
        table.append({field: value})
    assert field in str(new.value) and "new record" in str(new.value)
    with pytest.raises(error) as old:
        table.update(1, {field: value})
    assert field in str(old.value) and "record 1" in str(old.value)
    assert len(table) == 1 and table.record(1)["TEXT"] == "before"


def test_unknown_field_is_a_key_error(table):
    with pytest.raises(KeyError):
        table.append(NOSUCH=1)


def test_deletion_mark(table):
    table.append(TEXT="a")
    table.append(TEXT="b")
    table.delete(2)
    assert [r.deleted for r in table.records(deleted=True)] == [False, True]
    assert [r["TEXT"] for r in table] == ["a"]
    table.undelete(2)
    assert not table.record(2).deleted
    with pytest.raises(IndexError):
        table.delete(3)


def test_record_numbers_start_at_one(table):
    table.append(TEXT="one")
    assert table.record(1).recno == 1 and table[0].recno == 1 and len(table) == 1
    for bad in (0, 2, -1):
        with pytest.raises(IndexError):
            table.record(bad)
        assert table.get(bad) is None


def test_encoding_follows_the_language_byte(tmp_path):
    path = os.path.join(tmp_path, "cp.dbf")
    with kesdb.Table.create(path, [("T", "C", 4)], codepage=866) as t:
        t.append(T="Дом")
    with open(path, "rb") as f:
        raw = f.read()
    assert raw[29] == 0x65 and "Дом".encode("cp866") in raw
    with kesdb.Table.open(path) as t:
        assert t.encoding == "cp866" and t[0]["T"] == "Дом"
    with kesdb.Table.open(path, encoding="latin-1") as t:
        assert t[0]["T"] == "Дом".encode("cp866").decode("latin-1")


def test_without_a_language_byte_text_is_code_page_850(tmp_path):
    path = os.path.join(tmp_path, "plain.dbf")
    with kesdb.Table.create(path, [("T", "C", 4)]) as t:
        assert t.encoding == "cp850"
        t.append(T="Ñu")
    with open(path, "r+b") as f:
        raw = f.read()
        assert "Ñu".encode("cp850") in raw and raw[29] == 0x02
        f.seek(29)
        f.write(b"\0")
    with kesdb.Table.open(path) as t:
        assert t.encoding == "cp850" and t[0]["T"] == "Ñu"


def test_undecodable_memo_text_on_request_comes_back_as_bytes(tmp_path):
    path = os.path.join(tmp_path, "m.dbf")
    with kesdb.Table.create(path, [("M", "M")], codepage=1252) as t:
        t.append(M=b"\x81\x8d ok")
    with kesdb.Table.open(path) as t:
        with pytest.raises(ValueError) as e:
            t[0]
        assert "field M of record 1" in str(e.value)
    with kesdb.Table.open(path, memo_errors="bytes") as t:
        assert t[0]["M"] == b"\x81\x8d ok"
    with kesdb.Table.open(path, memo_errors="replace") as t:
        assert t[0]["M"] == "\ufffd\ufffd ok"


def test_create_refuses_bad_field_lists(tmp_path):
    path = os.path.join(tmp_path, "bad.dbf")
    cases = [
        [],
        [("NAME", "C")],
        [("TOOLONGNAME1", "C", 5)],
        [("A", "C", 5), ("a", "N", 3)],
        [("N", "N", 5, 4)],
        [("C", "C", 5, 2)],
        [("I", "5", 8)],
        [("FIRST NAME", "C", 5)],
        [("_ID", "N", 5)],
        [("1ST", "N", 5)],
        [("WHAT", "Q", 5)],
        [("WIDE", "N", 21)],
        [("WIDEF", "F", 21, 2)],
        [("LONGC", "C", 255)],
        [("MEMO", "M", 12)],
    ]
    for fields in cases:
        with pytest.raises(ValueError) as e:
            kesdb.Table.create(path, fields)
        assert not os.path.exists(path)
        if fields and len(fields[0]) >= 2:
            assert fields[-1][0] in str(e.value)
    with kesdb.Table.create(path, [("LONGC", "C", 255)], long_char=True) as t:
        assert t.fields[0].length == 255


# (the .cpg file's text, the codec it names)
CPG_FILES = [("UTF-8", "utf-8"), ("utf8\n", "utf-8"), ("ANSI 1251", "cp1251"), ("1252", "cp1252"),
             ("88591", "iso8859-1"), ("ISO-8859-15", "iso8859-15"), ("CP866", "cp866"),
             ("nonsense", "cp1252")]


@pytest.mark.parametrize("text,codec", CPG_FILES)
def test_a_cpg_file_beside_the_table_names_its_encoding(tmp_path, text, codec):
    path = os.path.join(tmp_path, "g.dbf")
    kesdb.Table.create(path, [("T", "C", 8)], codepage=1252).close()
    with open(os.path.join(tmp_path, "g.cpg"), "w") as f:
        f.write(text)
    with kesdb.Table.open(path) as t:
        assert t.encoding == codec
    with kesdb.Table.open(path, encoding="cp437") as t:
        assert t.encoding == "cp437"


# (errors=, what the text field "caf\xe9" of a UTF-8 table reads as)
DECODE_ERRORS = [("replace", "caf\ufffd"), ("surrogateescape", "caf\udce9"),
                 ("ignore", "caf")]


@pytest.mark.parametrize("errors,text", DECODE_ERRORS)
def test_errors_chooses_what_undecodable_text_becomes(tmp_path, errors, text):
    path = os.path.join(tmp_path, "u.dbf")
    with kesdb.Table.create(path, [("T", "C", 8)], codepage=1252) as t:
        t.append(T="café")
    with open(os.path.join(tmp_path, "u.cpg"), "w") as f:
        f.write("UTF-8")
    with kesdb.Table.open(path) as t:
        with pytest.raises(ValueError) as e:
            t[0]
        assert "field T of record 1" in str(e.value)
    with kesdb.Table.open(path, errors=errors) as t:
        assert t[0]["T"] == text
