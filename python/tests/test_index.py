"""Indexes: key order against Python's sorted, find and range, unique keys,
and indexes kept in step with appends and updates."""

import datetime
import decimal
import os
import random

import pytest

import kesdb

D = decimal.Decimal
SEED = int(os.environ.get("KESDB_TEST_SEED", random.randrange(1 << 30)))
ALPHABET = "abcXYZ019 -_"


def _word(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 8))).rstrip(" ")


@pytest.fixture
def filled(tmp_path):
    print("seed", SEED, "(replay with KESDB_TEST_SEED)")
    rng = random.Random(SEED)
    path = os.path.join(tmp_path, "t.dbf")
    fields = [("NAME", "C", 10), ("AMT", "N", 8, 2), ("DAY", "D"), ("SEQ", "5")]
    with kesdb.Table.create(path, fields) as t:
        for i in range(300):
            t.append(NAME=_word(rng), AMT=D(rng.randint(-99999, 99999)) / 100,
                     DAY=datetime.date(2000, 1, 1) + datetime.timedelta(rng.randint(0, 9000)),
                     SEQ=rng.randint(-2**31, 2**31 - 1))
        yield t, tmp_path


# (expression, create options, sort key of a record, descending)
ORDERS = [
    ("NAME", {}, lambda r: r["NAME"].encode("cp850"), False),
    ("NAME", {"descending": True}, lambda r: r["NAME"].encode("cp850"), True),
    ("UPPER(NAME)", {}, lambda r: r["NAME"].upper(), False),
    ("UPPER(NAME)", {"descending": True}, lambda r: r["NAME"].upper(), True),
    ("AMT", {}, lambda r: r["AMT"], False),
    ("AMT", {"descending": True}, lambda r: r["AMT"], True),
    ("DAY", {}, lambda r: r["DAY"], False),
    ("SEQ", {"descending": True}, lambda r: r["SEQ"], True),
    ("UPPER(NAME)+AMT", {}, lambda r: (r["NAME"].upper().ljust(10), r["AMT"]), False),
    ("SUBSTR(NAME,2,3)", {}, lambda r: r["NAME"][1:4].ljust(3), False),
]


@pytest.mark.parametrize("expression,options,sort_key,reverse", ORDERS,
                         ids=["%s%s" % (o[0], " desc" if o[3] else "") for o in ORDERS])
def test_index_order_is_pythons_sorted_order(filled, expression, options, sort_key, reverse):
    t, folder = filled
    index = t.create_index(os.path.join(folder, "x.ix4"), expression, **options)
    # sorted() is stable, and equal keys are kept in record-number order.
    want = [r.recno for r in sorted(t, key=sort_key, reverse=False)]
    if reverse:
        by_key = {}
        for r in sorted(t, key=sort_key):
            by_key.setdefault(sort_key(r), []).append(r.recno)
        want = [n for k in sorted(by_key, reverse=True) for n in by_key[k]]
    assert [r.recno for r in index] == want
    assert [r.recno for r in index.range(reverse=True)] == want[::-1]
    assert len(index) == len(t)


def test_indexes_follow_appends_and_updates(filled):
    t, folder = filled
    rng = random.Random(SEED + 1)
    by_name = t.create_index(os.path.join(folder, "n.ix4"), "UPPER(NAME)")
    by_amt = t.create_index(os.path.join(folder, "a.ix4"), "AMT", descending=True)
    for _ in range(200):
        if rng.random() < 0.5:
            t.append(NAME=_word(rng), AMT=D(rng.randint(-999, 999)))
        else:
            t.update(rng.randint(1, len(t)), NAME=_word(rng), AMT=D(rng.randint(-999, 999)))
    records = list(t)
    assert [r.recno for r in by_name] == [
        r.recno for r in sorted(records, key=lambda r: r["NAME"].upper())]
    assert [r["AMT"] for r in by_amt] == sorted((r["AMT"] for r in records), reverse=True)
    # The indexes on disk hold the same: reopen and walk again.
    t.close()
    with kesdb.Table.open(t.path) as again:
        index = again.open_index(os.path.join(folder, "n.ix4"))
        assert [r.recno for r in index] == [
            r.recno for r in sorted(records, key=lambda r: r["NAME"].upper())]


def test_find_and_range(tmp_path):
    path = os.path.join(tmp_path, "p.dbf")
    with kesdb.Table.create(path, [("NAME", "C", 10), ("AGE", "N", 3)]) as t:
        for name, age in [("Bob", 30), ("ada", 41), ("Cy", 30), ("bob", 7), ("Dee", 55)]:
            t.append(NAME=name, AGE=age)
        names = t.create_index(os.path.join(tmp_path, "n.ix4"), "UPPER(NAME)")
        ages = t.create_index(os.path.join(tmp_path, "a.ix4"), "AGE")
        assert names.find("BOB").recno == 1
        assert names.find("bob").recno == 1
        assert names.find("Bo") is None
        assert names.find("Zed") is None
        assert ages.find(30)["NAME"] == "Bob"
        assert [r["NAME"] for r in names.range("B", "CY")] == ["Bob", "bob", "Cy"]
        assert [r["NAME"] for r in names.range("B", "CY", reverse=True)] == ["Cy", "bob", "Bob"]
        assert [r["AGE"] for r in ages.range(lo=30)] == [30, 30, 41, 55]
        assert [r["AGE"] for r in ages.range(hi=30)] == [7, 30, 30]
        assert list(ages.range(56)) == []
        with pytest.raises(TypeError):
            ages.find("thirty")
        with pytest.raises(ValueError):
            names.find("x" * 11)


def test_unique_index_refuses_a_second_key_and_changes_nothing(tmp_path):
    path = os.path.join(tmp_path, "u.dbf")
    with kesdb.Table.create(path, [("CODE", "C", 4), ("NOTE", "M")]) as t:
        codes = t.create_index(os.path.join(tmp_path, "c.ix4"), "CODE", unique=True)
        other = t.create_index(os.path.join(tmp_path, "o.ix4"), "UPPER(CODE)")
        t.append(CODE="A1", NOTE="first")
        t.append(CODE="B2", NOTE="second")
        with pytest.raises(kesdb.DuplicateKeyError) as e:
            t.append(CODE="A1", NOTE="x" * 600)
        assert e.value.code == 8502 and e.value.file.endswith("c.ix4")
        assert len(t) == 2 and len(codes) == 2 and len(other) == 2
        # The memo value written for the refused record was freed again, so
        # the next value of its size takes its room instead of growing the file.
        grown = os.path.getsize(os.path.join(tmp_path, "u.DBT"))
        t.append(CODE="C3", NOTE="y" * 600)
        assert os.path.getsize(os.path.join(tmp_path, "u.DBT")) == grown
        with pytest.raises(kesdb.DuplicateKeyError):
            t.update(2, CODE="A1", NOTE="changed")
        assert len(t) == 3 and len(codes) == 3 and len(other) == 3
        assert t.record(2)["CODE"] == "B2" and t.record(2)["NOTE"] == "second"
        assert [r["CODE"] for r in codes] == ["A1", "B2", "C3"]


def test_reindex_rebuilds_from_the_records(tmp_path):
    path = os.path.join(tmp_path, "r.dbf")
    with kesdb.Table.create(path, [("K", "N", 4)]) as t:
        for k in (5, 3, 9):
            t.append(K=k)
        index = t.create_index(os.path.join(tmp_path, "k.ix4"), "K")
        index.close()
        t.append(K=1)  # the closed index does not see this
        index = t.open_index(os.path.join(tmp_path, "k.ix4"))
        assert [r["K"] for r in index] == [3, 5, 9]
        index.reindex()
        assert [r["K"] for r in index] == [1, 3, 5, 9]


def test_collated_index_orders_by_the_locale_table(tmp_path):
    path = os.path.join(tmp_path, "c.dbf")
    with kesdb.Table.create(path, [("W", "C", 6)]) as t:
        for w in ("b", "B", "a", "A", "c"):
            t.append(W=w)
        index = t.create_index(os.path.join(tmp_path, "w.ix4"), "W", collated=True)
        # Letters that differ only in case weigh the same: record order decides.
        assert [r["W"] for r in index] == ["a", "A", "b", "B", "c"]


def test_descending_keeps_upper_outside():
    from kesdb.table import _descending
    assert _descending("UPPER(NAME)") == "UPPER(DESCEND(NAME))"
    assert _descending("upper(name) + AMT") == "UPPER(DESCEND(name))+DESCEND(AMT)"
    assert _descending("SUBSTR(NAME,1,3)") == "DESCEND(SUBSTR(NAME,1,3))"


def test_an_empty_index_finds_nothing(tmp_path):
    with kesdb.Table.create(os.path.join(tmp_path, "e.dbf"), [("A", "C", 3)]) as t:
        index = t.create_index(os.path.join(tmp_path, "e.ix4"), "A")
        assert (list(index), index.find("x"), list(index.range("a", "b", reverse=True))) == (
            [], None, [])
        index.reindex()
        t.append(A="q")
        assert index.find("q").recno == 1
