"""Replacing a table's data and memo files by packed copies, as a pair.

A pack writes the new data file and its memo file beside the table, in a
work folder named after it (``.NAME.kesdb-pack``), and must then put both
in place of the old pair. Two renames cannot be one atomic step, and a data
file whose records point into the wrong memo file reads other records'
values, so the replacement is made recoverable:

1. the library packs into the work folder; both new files are synced;
2. the old pair is linked into the folder as well (kept until the end);
3. a marker file ``COMPLETE`` listing the renames still to do is written
   (through a temporary name, synced): from here on the new pair wins;
4. the renames, each replacing one old file; the folder is synced;
5. the kept links, the marker and the work folder are removed.

A crash before step 3 leaves the old pair in place untouched; a crash
after it leaves a marker. Every open of the table first looks for the work
folder (``recover``): with a marker it does the renames still to do (those
whose source is still in the folder) and cleans up; without one it only
removes the folder, unless the process that made it (its number is in the
folder's ``owner`` file) is still running: then that pack is under way and
is left alone. Either way the pair in place is one that belongs together.
Two processes finishing the same replacement do not trip over each other:
a step that finds its work done already is passed over.
"""

import os
import shutil
from typing import List, Optional, Tuple

from . import _lib
from .errors import check

_MARKER = "COMPLETE"
_KEPT = "kept."
_OWNER = "owner"


def work_folder(path: str) -> str:
    folder, base = os.path.split(os.path.abspath(path))
    return os.path.join(folder, ".%s.kesdb-pack" % base)


def _find(folder: str, stem: str, extension: str) -> Optional[str]:
    want = (stem + extension).lower()
    for name in sorted(os.listdir(folder)):
        if name.lower() == want:
            return os.path.join(folder, name)
    return None


def _sync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def recover(path: str) -> None:
    """Finish or undo a replacement of ``path``'s files that a crash
    interrupted; nothing when there is none."""
    work = work_folder(path)
    if not os.path.isdir(work):
        return
    if os.path.exists(os.path.join(work, _MARKER)):
        _finish(work)
    elif not _owner_running(work):
        shutil.rmtree(work, ignore_errors=True)
        _sync(os.path.dirname(work))


def _owner_running(work: str) -> bool:
    try:
        with open(os.path.join(work, _OWNER), "r", encoding="ascii") as f:
            pid = int(f.read().strip() or "0")
    except (OSError, ValueError):
        return False
    if pid <= 0 or pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _read_marker(work: str) -> List[Tuple[str, str]]:
    with open(os.path.join(work, _MARKER), "r", encoding="utf-8",
              errors="surrogateescape") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    return [(a, b) for a, b in (line.split("\t", 1) for line in lines)]


def _finish(work: str) -> None:
    try:
        renames = _read_marker(work)
    except FileNotFoundError:
        return  # another process finished it
    for name, target in renames:
        try:
            os.replace(os.path.join(work, name), target)
        except FileNotFoundError:
            pass  # renamed before the crash, or by another process
    _sync(os.path.dirname(work))
    # The marker goes last but one: until then a crash here is finished
    # again by the next open, which finds nothing left to rename.
    for name in os.listdir(work) if os.path.isdir(work) else ():
        if name != _MARKER:
            _unlink(os.path.join(work, name))
    _unlink(os.path.join(work, _MARKER))
    try:
        os.rmdir(work)
    except FileNotFoundError:
        pass
    _sync(os.path.dirname(work))


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def pack(path: str) -> None:
    """Pack the closed table at ``path`` (and its memo file) through the
    library, and put the packed pair in place of the old one."""
    recover(path)
    work = work_folder(path)
    folder, base = os.path.split(os.path.abspath(path))
    stem = os.path.splitext(base)[0]
    os.mkdir(work)
    try:
        with open(os.path.join(work, _OWNER), "w", encoding="ascii") as f:
            f.write("%d\n" % os.getpid())
        new = os.path.join(work, base)
        rc = _lib.library().KesDataPack(os.fsencode(path), os.fsencode(new), None, None)
        check(rc, path, "pack")
        renames = [(base, os.path.abspath(path))]
        new_memo = _find(work, stem, ".dbt")
        if new_memo is not None:
            old_memo = _find(folder, stem, ".dbt") or os.path.join(folder, stem + ".DBT")
            renames.append((os.path.basename(new_memo), old_memo))
        for name, target in renames:
            _sync(os.path.join(work, name))
            if os.path.exists(target):
                try:
                    os.link(target, os.path.join(work, _KEPT + name))
                except OSError:
                    pass  # a file system without hard links: the marker still decides
        temporary = os.path.join(work, _MARKER + ".tmp")
        with open(temporary, "w", encoding="utf-8", errors="surrogateescape") as f:
            for name, target in renames:
                f.write("%s\t%s\n" % (name, target))
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, os.path.join(work, _MARKER))
        _sync(work)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    _finish(work)
