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
    t.flush()  # counted on disk: the other handle sees no crash's traces
    # The check needs the files to itself for writing: another handle open
    # for writing is a sharing violation, reported with what was found.
    with kesdb.Table.open(t.path, "r+"):
        with pytest.raises(kesdb.LockError) as e:
            t.check()
        assert e.value.code == 32 and e.value.problems == []
    # A reader elsewhere stops neither a check nor a repair, which takes
    # the locks itself and mends the files while the reader keeps them open.
    with kesdb.Table.open(t.path) as reader:
        assert t.check() == []
        assert all(p.kind == "repaired" for p in t.repair())
        with reader.lock(shared=True):
            assert len(reader) == 2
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


def _pack_until(path, stop_at):
    """Pack the table in a child process that dies (os._exit, no cleanup)
    at the ``stop_at``-th step of the replacement: ("replace", n) before
    the n-th rename, ("marker", 1) before the marker is in place."""
    import kesdb._replace as replace

    kind, n = stop_at
    seen = [0]
    real_replace = os.replace

    def dying_replace(src, dst):
        is_marker = os.path.basename(dst) == "COMPLETE"
        if (kind == "marker" and is_marker) or (kind == "replace" and not is_marker):
            seen[0] += 1
            if seen[0] == n:
                os._exit(7)
        real_replace(src, dst)

    replace.os.replace = dying_replace
    with kesdb.Table(path) as t:
        t.pack()
    os._exit(0)


# (where the crash comes, the names the table holds after the next open)
PACK_CRASHES = [
    (("marker", 1), ["d", "a", "c", "b", "e"], [False, True, False, False, True]),
    (("replace", 1), ["d", "c", "b"], [False] * 3),
    (("replace", 2), ["d", "c", "b"], [False] * 3),
]


@pytest.mark.parametrize("stop_at,names,deleted", PACK_CRASHES, ids=str)
def test_a_pack_cut_short_leaves_a_data_and_memo_pair_that_belong_together(
        tmp_path, stop_at, names, deleted):
    folder = str(tmp_path)
    t = _people(folder, ["d", "a", "c", "b", "e"])
    t.delete(2)
    t.delete(5)
    t.close()
    child = multiprocessing.get_context("fork").Process(target=_pack_until,
                                                        args=(t.path, stop_at))
    child.start()
    child.join()
    assert child.exitcode == 7
    work = os.path.join(folder, ".p.dbf.kesdb-pack")
    assert os.path.isdir(work)
    with kesdb.Table(t.path) as again:
        assert not os.path.exists(work)
        got = list(again.records(deleted=True))
        assert [r["NAME"] for r in got] == names and [r.deleted for r in got] == deleted
        assert [r["NOTE"] for r in got] == [("note of %s " % n) * 40 for n in names]
        assert again.check() == []
    assert sorted(os.listdir(folder)) == ["p.DBT", "p.dbf"]


def test_a_read_only_open_also_finishes_an_interrupted_pack(tmp_path):
    folder = str(tmp_path)
    t = _people(folder, ["a", "b", "c"])
    t.delete(1)
    t.close()
    child = multiprocessing.get_context("fork").Process(target=_pack_until,
                                                        args=(t.path, ("replace", 2)))
    child.start()
    child.join()
    with kesdb.Table.open(t.path) as again:
        assert [(r["NAME"], r["NOTE"]) for r in again] == [
            (n, ("note of %s " % n) * 40) for n in "bc"]


def test_create_index_that_fails_leaves_no_file(tmp_path):
    folder = str(tmp_path)
    t = _people(folder, ["a", "a"])
    for expression, options in [("NOSUCH", {}), ("NAME", {"unique": True}), ("NOTE", {}),
                                ("UPPER(NOTE)", {})]:
        index_path = os.path.join(folder, "x.ix4")
        with pytest.raises((kesdb.Error, ValueError)) as e:
            t.create_index(index_path, expression, **options)
        assert not os.path.exists(index_path), expression
        if "NOTE" in expression:
            assert "NOTE is a memo field" in str(e.value)
    assert t.indexes == []
    t.close()


def _foreign(tmp_path, dbf_type):
    dbf = pytest.importorskip("dbf")
    path = os.path.join(str(tmp_path), "%s.dbf" % dbf_type)
    table = dbf.Table(path, "NAME C(10); NOTE M; QTY N(4,0)", dbf_type=dbf_type)
    table.open(mode=dbf.READ_WRITE)
    table.append(("Ada", "a memo value", 12))
    table.append(("Bob", "", -3))
    table.close()
    return path


@pytest.mark.parametrize("dbf_type,format_name", [("db3", "dBASE III"), ("fp", "FoxPro"),
                                                  ("vfp", "FoxPro")])
def test_other_writers_memo_files_are_refused_naming_the_format(tmp_path, dbf_type,
                                                                  format_name):
    path = _foreign(tmp_path, dbf_type)
    with pytest.raises(kesdb.UnsupportedMemoError) as e:
        kesdb.Table.open(path)
    assert format_name in str(e.value) and "memo=False" in str(e.value)
    with kesdb.Table.open(path, memo=False) as t:
        assert t.field_names == ["NAME", "QTY"]
        assert [(r["NAME"], r["QTY"]) for r in t] == [("Ada", 12), ("Bob", -3)]
    with kesdb.Table(path, memo=False) as t:
        with pytest.raises(ValueError) as e:
            t.append(NAME="Cy", NOTE="x")
        assert "memo=False" in str(e.value)
        t.append(NAME="Cy", QTY=1)
    dbfread = pytest.importorskip("dbfread")
    theirs = list(dbfread.DBF(path))
    assert [(r["NAME"], r["QTY"]) for r in theirs] == [("Ada", 12), ("Bob", -3), ("Cy", 1)]
    assert theirs[0]["NOTE"] == "a memo value"


def test_a_pack_under_way_elsewhere_is_left_alone_and_a_dead_ones_folder_removed(tmp_path):
    folder = str(tmp_path)
    t = _people(folder, ["a", "b"])
    t.close()
    work = os.path.join(folder, ".p.dbf.kesdb-pack")
    dead = multiprocessing.get_context("fork").Process(target=os._exit, args=(0,))
    dead.start()
    dead.join()
    for owner, survives in [(os.getppid(), True), (dead.pid, False)]:
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "owner"), "w") as f:
            f.write("%d\n" % owner)
        with open(os.path.join(work, "p.dbf"), "wb") as f:
            f.write(b"half a packed table")
        with kesdb.Table(t.path) as again:
            assert [r["NAME"] for r in again] == ["a", "b"]
        assert os.path.isdir(work) == survives
