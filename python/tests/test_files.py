"""Whole-file operations: pack, sort, check, and locks shared by processes.
Each skips while the library answers its function with "invalid function"."""

import multiprocessing
import os

import pytest

import kesdb
from conftest import skip_unless_implemented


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
    skip_unless_implemented(t.pack)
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
    skip_unless_implemented(lambda: t.sort(index, new))
    with kesdb.Table.open(new) as s:
        assert [(r["NAME"], r["NOTE"]) for r in s] == [
            (n, ("note of %s " % n) * 40) for n in "dcba"]
    assert [r["NAME"] for r in t] == ["d", "a", "c", "b"]
    t.close()


def test_check_finds_nothing_wrong_in_a_sound_table(tmp_path):
    t = _people(str(tmp_path), ["a", "b"])
    t.create_index(os.path.join(str(tmp_path), "n.ix4"), "NAME")
    assert skip_unless_implemented(t.check) == []
    t.close()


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
        skip_unless_implemented(lambda: t.lock().release())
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
