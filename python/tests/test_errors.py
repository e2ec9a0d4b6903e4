"""Failures carry the library's code, its name and text, and the file; a
missing library is one clear error naming every place it was looked for."""

import errno
import os
import pickle
import subprocess
import sys

import pytest

import kesdb

# (what to do, expected exception class, expected code)
def _open_missing(folder):
    kesdb.Table.open(os.path.join(folder, "missing.dbf"))


def _create_twice(folder):
    path = os.path.join(folder, "twice.dbf")
    kesdb.Table.create(path, [("A", "C", 1)]).close()
    kesdb.Table.create(path, [("A", "C", 1)])


def _write_read_only(folder):
    path = os.path.join(folder, "ro.dbf")
    kesdb.Table.create(path, [("A", "C", 1)]).close()
    with kesdb.Table.open(path) as t:
        t.append(A="x")


def _bad_expression(folder):
    with kesdb.Table.create(os.path.join(folder, "e.dbf"), [("A", "C", 1)]) as t:
        t.create_index(os.path.join(folder, "e.ix4"), "NOSUCH")


def _open_index_of_other_kind(folder):
    path = os.path.join(folder, "k.dbf")
    with kesdb.Table.create(path, [("A", "C", 1)]) as t:
        t.open_index(path)


def _index_exists(folder):
    with kesdb.Table.create(os.path.join(folder, "x.dbf"), [("A", "C", 1)]) as t:
        t.create_index(os.path.join(folder, "x.ix4"), "A")
        t.create_index(os.path.join(folder, "x.ix4"), "A")


CASES = [
    (_open_missing, kesdb.FileMissingError, 2, "missing.dbf"),
    (_create_twice, kesdb.Error, 80, "twice.dbf"),
    (_write_read_only, kesdb.ReadOnlyError, 8317, "ro.dbf"),
    (_bad_expression, kesdb.Error, 8544, "e.ix4"),
    (_open_index_of_other_kind, kesdb.Error, None, "k.dbf"),
    (_index_exists, kesdb.Error, 80, "x.ix4"),
]


@pytest.mark.parametrize("action,cls,code,file", CASES, ids=[c[0].__name__ for c in CASES])
def test_errors_carry_code_and_file(tmp_path, action, cls, code, file):
    with pytest.raises(cls) as e:
        action(str(tmp_path))
    err = e.value
    assert isinstance(err, kesdb.Error)
    if code is not None:
        assert err.code == code
    assert err.code != 0 and str(err.code) in str(err)
    assert err.file.endswith(file) and file in str(err)


def test_name_and_text_come_from_the_library(tmp_path):
    with pytest.raises(kesdb.Error) as e:
        _bad_expression(str(tmp_path))
    assert e.value.name == "DBE_BAD_TOKEN"
    assert e.value.text and e.value.text in str(e.value)


def test_missing_library_names_all_three_places(tmp_path):
    code = ("import kesdb\n"
            "try:\n"
            "    kesdb.Table.open('x.dbf')\n"
            "except kesdb.LibraryNotFoundError as e:\n"
            "    print(e)\n")
    env = dict(os.environ, KESDB32_LIBRARY=os.path.join(str(tmp_path), "nowhere.so"),
               LD_LIBRARY_PATH=str(tmp_path))
    # Run from a copy of the package without a library beside it, with no
    # library on the loader path.
    package = os.path.dirname(kesdb.__file__)
    copy = os.path.join(str(tmp_path), "kesdb")
    os.mkdir(copy)
    for name in os.listdir(package):
        if name.endswith(".py"):
            with open(os.path.join(package, name), "rb") as src, \
                    open(os.path.join(copy, name), "wb") as dst:
                dst.write(src.read())
    done = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), env=env,
                          capture_output=True, text=True)
    out = done.stdout
    if "system loader path:" in out and "cannot open" not in out.split("system loader path")[-1]:
        pytest.skip("a libkesdb32 is installed on the system loader path")
    assert done.returncode == 0, done.stderr
    assert "KESDB32_LIBRARY" in out and "nowhere.so" in out
    assert "next to the package" in out and copy in out
    assert "system loader path" in out


def test_operations_on_a_closed_table_are_refused(tmp_path):
    t = kesdb.Table.create(os.path.join(str(tmp_path), "c.dbf"), [("A", "C", 1)])
    t.close()
    with pytest.raises(ValueError):
        len(t)


def _lock_held_elsewhere(folder):
    path = os.path.join(folder, "l.dbf")
    kesdb.Table.create(path, [("A", "C", 1)]).close()
    with kesdb.Table(path) as holder, kesdb.Table(path) as waiter:
        with holder.lock():
            waiter.lock(timeout=0.05)


def _damaged_index(folder):
    path = os.path.join(folder, "i.dbf")
    with kesdb.Table.create(path, [("A", "C", 1)]) as t:
        t.create_index(os.path.join(folder, "i.ix4"), "A")
    with open(os.path.join(folder, "i.ix4"), "r+b") as f:
        f.write(b"\0\0\0\0")
    with kesdb.Table(path) as t:
        t.open_index(os.path.join(folder, "i.ix4"))


def _duplicate_key(folder):
    with kesdb.Table.create(os.path.join(folder, "u.dbf"), [("A", "C", 1)]) as t:
        t.create_index(os.path.join(folder, "u.ix4"), "A", unique=True)
        t.append(A="x")
        t.append(A="x")


def _open_folder(folder):
    os.mkdir(os.path.join(folder, "dir.dbf"))
    kesdb.Table.open(os.path.join(folder, "dir.dbf"))


# (action, the built-in exception it must also be, its kesdb class, errno)
PYTHON_CLASSES = [
    (_open_missing, FileNotFoundError, kesdb.FileMissingError, errno.ENOENT),
    (_write_read_only, PermissionError, kesdb.ReadOnlyError, errno.EROFS),
    (_create_twice, FileExistsError, kesdb.AlreadyExistsError, errno.EEXIST),
    (_lock_held_elsewhere, TimeoutError, kesdb.LockTimeoutError, errno.ETIMEDOUT),
    (_duplicate_key, ValueError, kesdb.DuplicateKeyError, None),
    (_damaged_index, OSError, kesdb.CorruptError, None),
    (_open_folder, IsADirectoryError, kesdb.NotAFileError, errno.EISDIR),
]


@pytest.mark.parametrize("action,builtin,cls,number", PYTHON_CLASSES,
                         ids=[c[0].__name__ for c in PYTHON_CLASSES])
def test_errors_are_pythons_own_exceptions_too(tmp_path, action, builtin, cls, number):
    with pytest.raises(builtin) as e:
        action(str(tmp_path))
    err = e.value
    assert isinstance(err, cls) and isinstance(err, kesdb.Error) and isinstance(err, OSError)
    assert err.errno == number
    assert err.filename == err.file and err.filename
    assert err.name and err.name != "unknown" and err.text and err.text in str(err)
    assert str(err.code) in str(err)


def test_errors_survive_pickling(tmp_path):
    with pytest.raises(kesdb.Error) as e:
        _duplicate_key(str(tmp_path))
    again = pickle.loads(pickle.dumps(e.value))
    assert type(again) is kesdb.DuplicateKeyError
    assert (again.code, again.file, str(again)) == (e.value.code, e.value.file, str(e.value))
