"""Files shared with other projects' dBASE tools: dbfread reads what we
write; we read what the Python dbf package writes and agree with dbfread on
it; Perl's XBase, which decodes dBASE IV memo values exactly, reads our memo
values byte for byte, and we read the ones it writes."""

import datetime
import decimal
import os
import subprocess

import pytest

import kesdb
from conftest import have_perl_xbase

D = decimal.Decimal


def test_dbfread_reads_what_we_write(tmp_path):
    dbfread = pytest.importorskip("dbfread")
    path = os.path.join(tmp_path, "ours.dbf")
    rows = [
        {"NAME": "Zoë Keller", "AMT": D("-12.50"), "QTY": 7, "RATE": 0.125,
         "BORN": datetime.date(1999, 12, 31), "OK": True, "NOTE": "short memo"},
        {"NAME": "Ådam", "AMT": D("99999.99"), "QTY": -3, "RATE": -2.5,
         "BORN": datetime.date(2000, 2, 29), "OK": False, "NOTE": "é" * 300},
        {"NAME": "", "AMT": None, "QTY": None, "RATE": None, "BORN": None, "OK": None,
         "NOTE": None},
    ]
    fields = [("NAME", "C", 20), ("AMT", "N", 10, 2), ("QTY", "N", 4), ("RATE", "F", 10, 3),
              ("BORN", "D"), ("OK", "L"), ("NOTE", "M")]
    with kesdb.Table.create(path, fields, codepage=1252) as t:
        for row in rows:
            t.append(row)
        t.append(NAME="gone")
        t.delete(4)
    theirs = list(dbfread.DBF(path, char_decode_errors="strict"))
    assert len(theirs) == len(rows)
    for got, want in zip(theirs, rows):
        # dbfread reads a dBASE IV memo value with 8 bytes more than it holds
        # (it takes the length word, which counts the block header, for the
        # value's length); here those are the block's zero fill.
        got["NOTE"] = (got["NOTE"] or "").rstrip("\x00")
        # dbfread gives numbers with decimals as floats.
        if got["AMT"] is not None:
            got["AMT"] = D(str(got["AMT"]))
        want = dict(want, NOTE=want["NOTE"] or "")
        assert dict(got) == want


def _dbf_package_table(path):
    dbf = pytest.importorskip("dbf")
    table = dbf.Table(path, "NAME C(15); AMT N(9,2); QTY N(5,0); BORN D; OK L",
                      dbf_type="db3", codepage="cp1252")
    table.open(mode=dbf.READ_WRITE)
    table.append(("Grüße", 12.5, 42, dbf.Date(1970, 1, 1), True))
    table.append(("Zebra", -0.25, -7, dbf.Date(2024, 2, 29), False))
    table.append(("", None, None, None, None))
    table.append(("deleted", 1, 1, None, True))
    dbf.delete(table[3])
    table.close()


def test_we_read_what_the_dbf_package_writes_as_dbfread_does(tmp_path):
    dbfread = pytest.importorskip("dbfread")
    path = os.path.join(tmp_path, "theirs.dbf")
    _dbf_package_table(path)
    reference = list(dbfread.DBF(path, load=True, ignore_missing_memofile=True).records)
    with kesdb.Table.open(path) as t:
        assert t.encoding == "cp1252"
        ours = [r for r in t if not r.deleted]
        assert [r.recno for r in t.records(deleted=True) if r.deleted] == [4]
    assert len(ours) == len(reference) == 3
    for mine, theirs in zip(ours, reference):
        assert set(mine) == set(theirs)
        for name in mine:
            a, b = mine[name], theirs[name]
            if isinstance(a, D):
                b = D(str(b))
            assert a == b, (name, a, b)
    assert ours[0]["NAME"] == "Grüße" and ours[1]["AMT"] == D("-0.25")


MEMO_SIZES = [0, 1, 504, 505, 100000]


def _pattern(n, seed):
    x = seed
    out = bytearray(n)
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def _perl(script, *args):
    done = subprocess.run(["perl", "-e", script, *args], capture_output=True)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout.decode()


@pytest.mark.skipif(not have_perl_xbase(), reason="Perl XBase (libdbd-xbase-perl) not installed")
def test_perl_xbase_reads_our_memo_values(tmp_path):
    path = os.path.join(tmp_path, "memos.dbf")
    values = [_pattern(n, n + 1) for n in MEMO_SIZES]
    with kesdb.Table.create(path, [("ID", "N", 5), ("NOTE", "B")]) as t:
        for i, v in enumerate(values):
            t.append(ID=i + 1, NOTE=v)
        # A value rewritten in place of a longer one, and one that moves.
        t.update(4, NOTE=values[3][:3])
        t.update(2, NOTE=values[2] + b"!")
    values[3] = values[3][:3]
    values[1] = values[2] + b"!"
    out = _perl(
        "use XBase; my $t = XBase->new($ARGV[0]) or die XBase->errstr;"
        "for my $i (0 .. $t->last_record) {"
        "  my ($deleted, $id, $memo) = $t->get_record($i, 'ID', 'NOTE');"
        "  die $t->errstr unless defined $deleted;"
        "  print $id, ' ', (defined $memo ? unpack('H*', $memo) : 'undef'), \"\\n\"; }",
        path)
    want = "".join("%d %s\n" % (i + 1, v.hex() if v else "undef") for i, v in enumerate(values))
    assert out == want


@pytest.mark.skipif(not have_perl_xbase(), reason="Perl XBase (libdbd-xbase-perl) not installed")
def test_we_read_perl_xbase_memo_values(tmp_path):
    path = os.path.join(tmp_path, "xbase.dbf")
    _perl(
        "use XBase; my $t = XBase->create(name => $ARGV[0], field_names => ['ID', 'NOTE'],"
        "  field_types => ['N', 'M'], field_lengths => [5, 10], field_decimals => [0, 0],"
        "  version => 4) or die XBase->errstr;"
        "$t->set_record(0, 1, 'hello memo') or die $t->errstr;"
        "$t->set_record(1, 2, join('', map { chr(65 + $_ % 26) } 0 .. 4999)) or die $t->errstr;"
        "$t->set_record(2, 3, undef) or die $t->errstr;"
        "$t->close;",
        path)
    with kesdb.Table.open(path) as t:
        got = [(r["ID"], r["NOTE"]) for r in t]
    assert got == [(1, "hello memo"),
                   (2, "".join(chr(65 + i % 26) for i in range(5000))),
                   (3, "")]
