"""Threads: one Table shared by eight threads, and eight Table objects of
one file used by eight threads under the table's lock, leave every record,
memo value and key exactly once and files that check clean."""

import os
import sys
import threading

import kesdb

THREADS = 8
EACH = 40


def _note(worker, i, version):
    # Values of several memo blocks, so that two writers interleaving inside
    # the memo file would show up as a wrong value or a check problem.
    return ("w%d-%d-v%d " % (worker, i, version)) * (30 + 400 * ((worker + i) % 5))


def _run(threads):
    errors = []
    # Switch threads as often as the interpreter can, so that calls overlap.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)

    def guard(target, *args):
        try:
            target(*args)
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    started = [threading.Thread(target=guard, args=t) for t in threads]
    for t in started:
        t.start()
    for t in started:
        t.join()
    sys.setswitchinterval(interval)
    assert errors == []


def _expect(path, index_path):
    want = sorted((w, i, _note(w, i, 1 if i % 3 == 0 else 0))
                  for w in range(THREADS) for i in range(EACH))
    with kesdb.Table(path) as t:
        index = t.open_index(index_path)
        assert len(t) == THREADS * EACH == len(index)
        assert sorted((r["WHO"], r["SEQ"], r["NOTE"]) for r in t) == want
        assert [(r["WHO"], r["SEQ"]) for r in index] == [(w, i) for w, i, _ in want]
        assert t.check() == []


def test_eight_threads_share_one_table(tmp_path):
    path = os.path.join(str(tmp_path), "one.dbf")
    index_path = os.path.join(str(tmp_path), "one.ix4")
    t = kesdb.Table.create(path, [("WHO", "N", 2), ("SEQ", "N", 4), ("NOTE", "M")])
    index = t.create_index(index_path, "WHO+SEQ", unique=True)
    barrier = threading.Barrier(THREADS)

    def work(worker):
        barrier.wait()
        for i in range(EACH):
            recno = t.append(WHO=worker, SEQ=i, NOTE=_note(worker, i, 0))
            assert t.record(recno)["NOTE"] == _note(worker, i, 0)
            if i % 3 == 0:
                t.update(recno, NOTE=_note(worker, i, 1))
            found = index.find((worker, i))
            assert found is not None and found.recno == recno
            if i % 10 == 0:
                assert len([r for r in index.range((worker, 0), (worker, i))]) == i + 1
                assert len(t[-1]) == 3

    _run([(work, w) for w in range(THREADS)])
    assert len(t) == THREADS * EACH and len(index) == THREADS * EACH
    assert t.check() == []
    t.close()
    _expect(path, index_path)


def test_eight_threads_with_a_table_object_each(tmp_path):
    path = os.path.join(str(tmp_path), "many.dbf")
    index_path = os.path.join(str(tmp_path), "many.ix4")
    with kesdb.Table.create(path, [("WHO", "N", 2), ("SEQ", "N", 4), ("NOTE", "M")]) as t:
        t.create_index(index_path, "WHO+SEQ", unique=True)
    barrier = threading.Barrier(THREADS)

    def work(worker):
        with kesdb.Table(path) as own:
            index = own.open_index(index_path)
            barrier.wait()
            for i in range(EACH):
                with own.lock():
                    recno = own.append(WHO=worker, SEQ=i, NOTE=_note(worker, i, 0))
                    if i % 3 == 0:
                        own.update(recno, NOTE=_note(worker, i, 1))
                with own.lock(shared=True):
                    assert index.find((worker, i)).recno == recno

    _run([(work, w) for w in range(THREADS)])
    _expect(path, index_path)
