"""Whole-file operations: pack, sort, check and repair, and locks shared by
processes."""

import multiprocessing
import os
import warnings

import pytest

import kesdb


def _people(folder, names):
    path = os.path.join(folder, "p.dbf")
    t = kesdb.Table.create(path, [("NAME", "C", 10), ("NOTE", "M")])
    for name in names:
        t.append(NAME=name, NOTE=("note of %s " % name) * 40)
    return t


def test_pack_removes_deleted_records_and_rebuilds_indexes(tmp_path):
    t = _people(str(tmp_path), ["d", "a", "c", "b", "e"])
    index = t.create_index(os.path.join(str(tmp_path), "n.ix4"), "NAME")
    t.delete(2)
    t.delete(5)
    t.pack()
    assert [r["NAME"] for r in t] == ["d", "c", "b"]
    assert [r["NOTE"] for r in t] == [("note of %s " % n) * 40 for n in "dcb"]
    assert [r["NAME"] for r in index] == ["b", "c", "d"]
    t.append(NAME="f", NOTE="after pack")
    assert index.find("f")["NOTE"] == "after pack"
    t.close()
    with kesdb.Table.open(t.path) as again:
        assert len(again) == 4 and not any(r.deleted for r in again)


def test_sort_writes_records_in_index_order_with_their_memos(tmp_path):
    folder = str(tmp_path)
    t = _people(folder, ["d", "a", "c", "b"])
    index = t.create_index(os.path.join(folder, "n.ix4"), "NAME", descending=True)
    new = os.path.join(folder, "sorted.dbf")
    t.sort(index, new)
    with kesdb.Table.open(new) as s:
        assert [(r["NAME"], r["NOTE"]) for r in s] == [
            (n, ("note of %s " % n) * 40) for n in "dcba"]
    assert [r["NAME"] for r in t] == ["d", "a", "c", "b"]
    t.close()


def test_check_finds_nothing_wrong_in_a_sound_table(tmp_path):
    t = _people(str(tmp_path), ["a", "b"])
    t.create_index(os.path.join(str(tmp_path), "n.ix4"), "NAME")
    t.delete(2)
    assert t.check() == []
    t.close()
    with kesdb.Table.open(t.path) as again:
        again.open_index(os.path.join(str(tmp_path), "n.ix4"))
        assert again.check() == []


def _patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def _lower_record_count(t, index):
    """A crash after appends, before the header was written: the header
    counts 3 of the 5 records."""
    t.close()
    _patch(t.path, 4, (3).to_bytes(4, "little"))
    return {("data_size", t.path, "record", 4), ("index_extra", index, "record", 4),
            ("index_extra", index, "record", 5)}


def _index_missing_a_key(t, index):
    """A record appended while the index was not open."""
    t.close()
    with kesdb.Table.open(t.path, "r+") as other:
        other.append(NAME="f", NOTE="unindexed")
    return {("index_missing", index, "record", 6)}


def _unfinished_update(t, index):
    """The data file's unfinished-update mark left set."""
    t.close()
    _patch(t.path, 14, b"\x01")
    return {("unfinished", t.path, "offset", 14)}


def _memo_reference_past_the_end(t, index):
    """Record 2's memo reference names a block beyond the memo file."""
    note = t.fields[1]
    t.close()
    with open(t.path, "rb") as f:
        header_length = int.from_bytes(f.read(12)[8:10], "little")
        f.seek(10)
        record_length = int.from_bytes(f.read(2), "little")
    offset = header_length + record_length + 1 + 10
    _patch(t.path, offset, b"99999".rjust(note.length))
    return {("memo_value", os.path.splitext(t.path)[0] + ".DBT", "block", 99999)}


DAMAGES = [
    # (damage, what a repair leaves: None when it cannot mend it)
    (_lower_record_count, 5),
    (_index_missing_a_key, 6),
    (_unfinished_update, 5),
    (_memo_reference_past_the_end, None),
]


@pytest.mark.parametrize("damage,repaired_count", DAMAGES, ids=[d[0].__name__ for d in DAMAGES])
def test_check_reports_damage_and_repair_mends_what_a_crash_leaves(tmp_path, damage,
                                                                   repaired_count):
    folder = str(tmp_path)
    t = _people(folder, ["d", "a", "c", "b", "e"])
    index_path = os.path.join(folder, "n.ix4")
    t.create_index(index_path, "NAME")
    want = damage(t, index_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kesdb.UnfinishedUpdateWarning)
        t = kesdb.Table.open(t.path, "r+")
        index = t.open_index(index_path)
    problems = t.check()
    assert {(p.kind, p.file, p.where, p.location) for p in problems} == want, problems
    for p in problems:
        assert isinstance(p, kesdb.Problem) and p.message and p.message in str(p)
    # The check changed nothing, and the table is open again after it.
    assert t.check() == problems
    if repaired_count is None:
        t.close()
        return
    changes = t.repair()
    assert changes and all(p.kind == "repaired" for p in changes)
    assert index_path in {p.file for p in changes}
    assert t.check() == []
    assert len(t) == repaired_count
    assert [r["NAME"] for r in index] == sorted(r["NAME"] for r in t)
    t.append(NAME="g")
    assert index.find("g").recno == repaired_count + 1
    t.close()


def test_check_and_repair_refusals(tmp_path):
    folder = str(tmp_path)
    t = _people(folder, ["a", "b"])
    # The check needs the files to itself for writing: another handle open
    # for writing is a sharing violation, reported with what was found.
    with kesdb.Table.open(t.path, "r+"):
        with pytest.raises(kesdb.LockError) as e:
            t.check()
        assert e.value.code == 32 and e.value.problems == []
    # A reader elsewhere does not stop a check, but does stop a repair.
    with kesdb.Table.open(t.path):
        assert t.check() == []
        with pytest.raises(kesdb.LockError):
            t.repair()
    with t.lock():
        with pytest.raises(ValueError):
            t.check()
    assert len(t) == 2 and t.check() == []
    t.close()
    with kesdb.Table.open(t.path) as read_only:
        with pytest.raises(kesdb.ReadOnlyError):
            read_only.repair()


def _append_under_lock(path, index_path, worker, count, barrier):
    with kesdb.Table.open(path, "r+") as t:
        t.open_index(index_path)
        barrier.wait()
        for i in range(count):
            with t.lock():
                t.append(WHO=worker, SEQ=i, NOTE="w%d-%d" % (worker, i))


def test_two_processes_appending_under_lock_keep_every_record_once(tmp_path):
    folder = str(tmp_path)
    path = os.path.join(folder, "shared.dbf")
    index_path = os.path.join(folder, "shared.ix4")
    with kesdb.Table.create(path, [("WHO", "N", 2), ("SEQ", "N", 5), ("NOTE", "M")]) as t:
        t.create_index(index_path, "WHO+SEQ", unique=True)
    count, workers = 60, 2
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(workers)
    procs = [ctx.Process(target=_append_under_lock, args=(path, index_path, w, count, barrier))
             for w in range(workers)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    assert [p.exitcode for p in procs] == [0] * workers
    with kesdb.Table.open(path) as t:
        got = sorted((r["WHO"], r["SEQ"], r["NOTE"]) for r in t)
        want = sorted((w, i, "w%d-%d" % (w, i)) for w in range(workers) for i in range(count))
        assert got == want
        index = t.open_index(index_path)
        assert [(r["WHO"], r["SEQ"]) for r in index] == [(w, i) for w, i, _ in want]
