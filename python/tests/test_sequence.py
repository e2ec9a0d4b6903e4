"""A table behaves as a Python sequence: positions from 0, negative
positions and slices, reversed() and random.choice(); the file's record
numbers go through record() and get(); deleted records are passed over by
iteration, find and range unless asked for; a closed table or index refuses
every call with ValueError."""

import os
import random

import pytest

import kesdb

NAMES = ["Ada", "bob", "Cy", "dee", "Eve"]


@pytest.fixture
def five(tmp_path):
    path = os.path.join(str(tmp_path), "five.dbf")
    with kesdb.Table.create(path, [("NAME", "C", 8), ("N", "N", 3)]) as t:
        for i, name in enumerate(NAMES):
            t.append(NAME=name, N=i)
        yield t


# (position, record number it names); positions index the file's records.
POSITIONS = [(0, 1), (4, 5), (-1, 5), (-5, 1), (2, 3)]


@pytest.mark.parametrize("position,recno", POSITIONS)
def test_positions_count_from_zero_and_from_the_end(five, position, recno):
    assert five[position].recno == recno
    assert five[position]["NAME"] == NAMES[recno - 1]
    assert five.record(recno) == five[position]


@pytest.mark.parametrize("position", [5, -6, 100])
def test_positions_past_either_end_are_index_errors(five, position):
    with pytest.raises(IndexError):
        five[position]


@pytest.mark.parametrize("bad", ["1", 1.0, None, b"1"])
def test_positions_and_record_numbers_of_other_types_are_type_errors(five, bad):
    with pytest.raises(TypeError):
        five[bad]
    for call in (five.record, five.get, five.delete):
        with pytest.raises(TypeError):
            call(bad)
    with pytest.raises(TypeError):
        five.update(bad, N=1)


SLICES = [slice(None), slice(1, 3), slice(None, None, -1), slice(-2, None), slice(0, 5, 2),
          slice(10, 20)]


@pytest.mark.parametrize("s", SLICES, ids=str)
def test_slices_are_lists_as_for_a_list(five, s):
    assert [r["NAME"] for r in five[s]] == NAMES[s]


def test_sequence_protocol_users(five):
    assert [r["NAME"] for r in reversed(five)] == NAMES[::-1]
    assert [r["NAME"] for r in five] == NAMES
    rng = random.Random(7)
    for _ in range(20):
        assert random.Random(7).choice(five)["NAME"] in NAMES
        assert rng.choice(five).recno in range(1, 6)
    assert five.get(0) is None and five.get(6) is None and five.get(1)["NAME"] == "Ada"
    assert five[0] in five


def test_dataframe_from_records(five):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame.from_records(five)
    assert list(frame["NAME"]) == NAMES and list(frame["N"]) == list(range(5))


def test_deleted_records_are_passed_over_unless_asked_for(tmp_path):
    path = os.path.join(str(tmp_path), "d.dbf")
    with kesdb.Table.create(path, [("K", "C", 2), ("N", "N", 3)]) as t:
        for i in range(6):
            t.append(K="ab"[i % 2], N=i)
        index = t.create_index(os.path.join(str(tmp_path), "k.ix4"), "K")
        t.delete(1)
        t.delete(4)
        live, every = [2, 3, 5, 6], [1, 2, 3, 4, 5, 6]
        assert [r.recno for r in t] == live
        assert [r.recno for r in reversed(t)] == live[::-1]
        assert [r.recno for r in t.records(deleted=True)] == every
        assert [r.recno for r in t.records(deleted=True, reverse=True)] == every[::-1]
        assert len(t) == 6 and t[0].deleted and t.record(4).deleted
        assert [r.recno for r in index] == [3, 5, 2, 6]
        assert [r.recno for r in index.range(deleted=True)] == [1, 3, 5, 2, 4, 6]
        assert [r.recno for r in reversed(index)] == [6, 2, 5, 3]
        assert index.find("a").recno == 3 and index.find("a", deleted=True).recno == 1
        assert [r.recno for r in index.find_all("b")] == [2, 6]
        assert [r.recno for r in index.range("b", "b", reverse=True, deleted=True)] == [6, 4, 2]
        t.delete(3)
        t.delete(5)
        assert index.find("a") is None and index.find_all("a") == []


def test_every_repeated_key_is_found(tmp_path):
    path = os.path.join(str(tmp_path), "r.dbf")
    with kesdb.Table.create(path, [("K", "C", 1), ("N", "N", 4)]) as t:
        for k in "CAB":
            for i in range(100):
                t.append(K=k, N=i)
        index = t.create_index(os.path.join(str(tmp_path), "r.ix4"), "K")
        assert not index.unique
        for k, first in (("C", 1), ("A", 101), ("B", 201)):
            want = list(range(first, first + 100))
            assert [r.recno for r in index.find_all(k)] == want
            assert [r.recno for r in index.range(k, k)] == want
            assert [r.recno for r in index.range(k, k, reverse=True)] == want[::-1]
            assert index.find(k).recno == first
        assert [r["K"] for r in index.range("A", "B")] == ["A"] * 100 + ["B"] * 100
        assert index.find_all("D") == [] and list(index.range("B", "A")) == []
        # Repeated keys in the middle of a walk are all stepped over.
        t.delete(150)
        assert len(index.find_all("A")) == 99


def _closed_table_calls(t, index_path):
    return {
        "len": lambda: len(t),
        "t[0]": lambda: t[0],
        "record": lambda: t.record(1),
        "iterate": lambda: list(t),
        "append": lambda: t.append(K="x"),
        "update": lambda: t.update(1, K="x"),
        "delete": lambda: t.delete(1),
        "check": t.check,
        "repair": t.repair,
        "pack": t.pack,
        "flush": t.flush,
        "lock": t.lock,
        "unlock": t.unlock,
        "create_index": lambda: t.create_index(index_path + "2", "K"),
        "open_index": lambda: t.open_index(index_path),
        "to_dataframe": t.to_dataframe,
    }


CLOSED_CALLS = ["len", "t[0]", "record", "iterate", "append", "update", "delete", "check",
                "repair", "pack", "flush", "lock", "unlock", "create_index", "open_index",
                "to_dataframe"]


@pytest.mark.parametrize("call", CLOSED_CALLS)
def test_a_closed_table_refuses_every_call_and_holds_no_file(tmp_path, call):
    if call == "to_dataframe":
        pytest.importorskip("pandas")
    path = os.path.join(str(tmp_path), "c.dbf")
    index_path = os.path.join(str(tmp_path), "c.ix4")
    t = kesdb.Table.create(path, [("K", "C", 2)])
    t.append(K="a")
    t.create_index(index_path, "K")
    t.close()
    with pytest.raises(ValueError):
        _closed_table_calls(t, index_path)[call]()
    assert t.closed
    assert not os.path.exists(index_path + "2")
    # The files are free: another open denying writers (a check) succeeds.
    with kesdb.Table(path) as again:
        again.open_index(index_path)
        assert again.check() == []
    t.close()


@pytest.mark.parametrize("call", ["len", "find", "range", "reindex", "key", "iterate"])
def test_a_closed_index_refuses_every_call(tmp_path, call):
    path = os.path.join(str(tmp_path), "c.dbf")
    with kesdb.Table.create(path, [("K", "C", 2)]) as t:
        t.append(K="a")
        index = t.create_index(os.path.join(str(tmp_path), "c.ix4"), "K")
        calls = {"len": lambda: len(index), "find": lambda: index.find("a"),
                 "range": lambda: list(index.range("a")), "reindex": index.reindex,
                 "key": lambda: index.key("a"), "iterate": lambda: list(index)}
        index.close()
        with pytest.raises(ValueError):
            calls[call]()
    with pytest.raises(ValueError):
        calls[call]()


def test_table_path_opens_for_reading_and_writing(tmp_path):
    path = os.path.join(str(tmp_path), "rw.dbf")
    kesdb.Table.create(path, [("K", "C", 2)]).close()
    with kesdb.Table(path) as t:
        assert t.writable
        t.append(K="a")
    with kesdb.Table.open(path) as t:
        assert not t.writable and [r["K"] for r in t] == ["a"]
        with pytest.raises(kesdb.ReadOnlyError):
            t.append(K="b")
