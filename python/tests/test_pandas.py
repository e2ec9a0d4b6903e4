"""Values from numpy and pandas, and tables as DataFrames: the dtypes read,
the schema inferred when writing, and a round trip whose file dbfread reads
value for value as the frame holds them."""

import datetime
import decimal
import math
import os
import subprocess
import sys

import pytest

import kesdb

D = decimal.Decimal
np = pytest.importorskip("numpy")


class Position:
    """An integer-like object that is no int (as numpy's scalars and
    other array libraries' are): it has only ``__index__``."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


FIELDS = [("NAME", "C", 12), ("AMT", "N", 9, 2), ("QTY", "N", 5), ("RATE", "F", 12, 4),
          ("DAY", "D"), ("OK", "L"), ("I32", "5"), ("CASH", "Y")]


@pytest.fixture
def table(tmp_path):
    with kesdb.Table.create(os.path.join(str(tmp_path), "v.dbf"), FIELDS) as t:
        yield t


def _values():
    pd = pytest.importorskip("pandas")
    return [
        # (field, value written, value read back)
        ("NAME", np.str_("Zoë"), "Zoë"),
        ("AMT", np.float64(-12.345), D("-12.35")),
        ("AMT", np.float32(0.5), D("0.50")),
        ("AMT", np.int64(7), D("7.00")),
        ("AMT", Position(3), D("3.00")),
        ("AMT", np.nan, None),
        ("AMT", pd.NA, None),
        ("QTY", np.int16(-42), -42),
        ("QTY", np.uint64(99999), 99999),
        ("QTY", Position(-5), -5),
        ("QTY", np.float64(3.0), 3),
        ("QTY", float("nan"), None),
        ("RATE", np.float32(0.25), 0.25),
        ("RATE", np.int32(4), 4.0),
        ("DAY", pd.Timestamp("2024-02-29"), datetime.date(2024, 2, 29)),
        ("DAY", datetime.datetime(1999, 12, 31), datetime.date(1999, 12, 31)),
        ("DAY", np.datetime64("2001-01-02"), datetime.date(2001, 1, 2)),
        ("DAY", pd.NaT, None),
        ("DAY", np.datetime64("NaT"), None),
        ("OK", np.bool_(True), True),
        ("OK", np.bool_(False), False),
        ("OK", pd.NA, None),
        ("I32", np.int64(-2**31), -2**31),
        ("I32", Position(17), 17),
        ("CASH", np.int8(-3), D("-3")),
    ]


def test_numpy_and_pandas_values_are_written_as_their_python_kin(table):
    for field, written, read in _values():
        recno = table.append({field: written})
        got = table.record(recno)[field]
        assert got == read and type(got) is type(read), (field, written, got)


REFUSED = [
    ("DAY", "Timestamp('2024-02-29 12:30')", ValueError),
    ("QTY", "np.float64(1e6)", ValueError),
    ("OK", "np.int64(1)", TypeError),
    ("I32", "np.float64(2.0)", TypeError),
    ("I32", "np.int64(2**31)", ValueError),
    ("NAME", "np.int64(1)", TypeError),
]


@pytest.mark.parametrize("field,expression,error", REFUSED, ids=[r[1] for r in REFUSED])
def test_numpy_and_pandas_values_that_do_not_fit(table, field, expression, error):
    pd = pytest.importorskip("pandas")
    value = eval(expression, {"np": np, "Timestamp": pd.Timestamp})
    with pytest.raises(error) as e:
        table.append({field: value})
    assert field in str(e.value) and len(table) == 0


def _frame(pd):
    """Repeated keys, negative numbers, accents and blanks."""
    return pd.DataFrame({
        "name": ["Zoë", "Ådam", "", "Zoë", None, "Ötto"],
        "amount": [-12.5, 99999.25, 0.0, np.nan, -0.75, 1.0],
        "qty": pd.array([3, -7, None, 3, 0, 1234567], dtype="Int64"),
        "count": np.array([1, 2, 3, 4, 5, -6], dtype="int64"),
        "day": pd.to_datetime(["2024-02-29", None, "1970-01-01", "2024-02-29", "1815-12-10",
                               "2262-04-11"]),
        "ok": pd.array([True, False, None, True, False, None], dtype="boolean"),
        "note": ["x" * 300, "short", None, "", "é" * 10, "line\nbreak"],
    })


def test_dataframe_round_trip_agrees_with_dbfread(tmp_path):
    pd = pytest.importorskip("pandas")
    dbfread = pytest.importorskip("dbfread")
    path = os.path.join(str(tmp_path), "frame.dbf")
    frame = _frame(pd)
    with kesdb.Table.from_dataframe(path, frame, codepage=1252) as t:
        assert [tuple(f) for f in t.fields] == [
            ("NAME", "C", 4, 0), ("AMOUNT", "N", 8, 2), ("QTY", "N", 7, 0),
            ("COUNT", "N", 2, 0), ("DAY", "D", 8, 0), ("OK", "L", 1, 0), ("NOTE", "M", 10, 0)]
        t.append_dataframe(frame.iloc[:1].rename(columns=str.upper))
    theirs = list(dbfread.DBF(path, char_decode_errors="strict"))
    assert len(theirs) == len(frame) + 1
    for i, got in enumerate(theirs):
        want = frame.iloc[i % len(frame)]
        assert got["NAME"] == (want["name"] or "")
        assert (got["AMOUNT"] is None) == math.isnan(want["amount"])
        if got["AMOUNT"] is not None:
            assert got["AMOUNT"] == want["amount"]
        assert got["QTY"] == (None if pd.isna(want["qty"]) else want["qty"])
        assert got["COUNT"] == want["count"]
        assert got["DAY"] == (None if pd.isna(want["day"]) else want["day"].date())
        assert got["OK"] == (None if pd.isna(want["ok"]) else want["ok"])
        # dbfread reads a dBASE IV memo value with the 8 bytes of its block
        # header counted in (zero fill here).
        assert (got["NOTE"] or "").rstrip("\x00") == (want["note"] or "")
    back = kesdb.read_dataframe(path).iloc[:len(frame)]
    expected = frame.rename(columns=str.upper).assign(
        NAME=frame["name"].fillna(""), NOTE=frame["note"].fillna(""),
        COUNT=frame["count"].astype("Int64"))  # N fields may hold blanks: always Int64
    pd.testing.assert_frame_equal(back, expected, check_dtype=True)


def test_dtypes_of_a_table_read(tmp_path):
    pytest.importorskip("pandas")
    path = os.path.join(str(tmp_path), "types.dbf")
    fields = FIELDS + [("U16", "4"), ("BIN", "B")]
    with kesdb.Table.create(path, fields) as t:
        t.append(NAME="a", AMT=D("1.25"), QTY=2, RATE=0.5, DAY=datetime.date(2020, 1, 2),
                 OK=True, I32=-1, CASH=D("1.5"), U16=7, BIN=b"\x00\x01")
        t.append(NAME="gone")
        t.delete(2)
        t.append()
        frame = t.to_dataframe()
        exact = t.to_dataframe(["amt", "Cash"], decimal=True)
    assert {c: str(frame[c].dtype) for c in frame.columns} == {
        "NAME": "object", "AMT": "float64", "QTY": "Int64", "RATE": "float64",
        "DAY": "datetime64[ns]", "OK": "boolean", "I32": "int32", "CASH": "float64",
        "U16": "uint16", "BIN": "object"}
    assert len(frame) == 2 and frame["AMT"].tolist()[0] == 1.25
    assert frame.iloc[1][["AMT", "QTY", "RATE", "DAY", "OK"]].isna().all()
    assert list(exact.columns) == ["AMT", "CASH"]
    assert exact["AMT"].tolist() == [D("1.25"), None] and exact["CASH"][0] == D("1.5")
    assert len(kesdb.read_dataframe(path, deleted=True)) == 3
    indexed = kesdb.read_dataframe(path, columns=["NAME", "QTY"], index="name")
    assert indexed.index.name == "NAME" and indexed.loc["a", "QTY"] == 2
    with pytest.raises(KeyError):
        kesdb.read_dataframe(path, columns=["NOSUCH"])


def test_schema_inferred_from_a_frame(tmp_path):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({
        "first name": ["a", "bb"], "1st": [D("1.5"), D("-22.25")], "first_name": [1, 2],
        "when": [datetime.date(2020, 1, 1), None], "flag": [True, False],
        "long": ["x" * 255, "y"], "empty": [None, None], "big": [2**64 - 1, 0],
        "small": [1e-7, 2.0],
    })
    with kesdb.Table.from_dataframe(os.path.join(str(tmp_path), "s.dbf"), frame) as t:
        assert [tuple(f) for f in t.fields] == [
            ("FIRST_NAME", "C", 2, 0), ("F1ST", "N", 6, 2), ("FIRST_NAM2", "N", 1, 0),
            ("WHEN", "D", 8, 0), ("FLAG", "L", 1, 0), ("LONG", "M", 10, 0),
            ("EMPTY", "C", 1, 0), ("BIG", "N", 20, 0), ("SMALL", "N", 9, 7)]
        assert [r["BIG"] for r in t] == [2**64 - 1, 0]
        assert t[0]["SMALL"] == D("0.0000001")
    with pytest.raises(TypeError) as e:
        kesdb.Table.from_dataframe(os.path.join(str(tmp_path), "m.dbf"),
                                   pd.DataFrame({"mixed": ["a", 1]}))
    assert "MIXED" in str(e.value) and not os.path.exists(os.path.join(str(tmp_path), "m.dbf"))


def test_append_dataframe_names_a_column_without_a_field(table):
    pd = pytest.importorskip("pandas")
    with pytest.raises(KeyError) as e:
        table.append_dataframe(pd.DataFrame({"name": ["a"], "nosuch": [1]}))
    assert "nosuch" in str(e.value) and len(table) == 0
    assert table.append_dataframe(pd.DataFrame({"name": ["a", "b"], "qty": [1, 2]})) == [1, 2]


def test_import_kesdb_does_not_import_pandas():
    code = "import sys, kesdb; sys.exit(1 if 'pandas' in sys.modules else 0)"
    assert subprocess.run([sys.executable, "-c", code]).returncode == 0
