"""A table with an index and a memo field: create, append, find, walk.

    python3 examples/people.py [FOLDER]
"""

import datetime
import os
import sys
import tempfile

import kesdb


def main(folder: str) -> None:
    path = os.path.join(folder, "people.dbf")
    fields = [("NAME", "C", 20), ("BORN", "D"), ("AMT", "N", 8, 2), ("NOTES", "M")]
    with kesdb.Table.create(path, fields) as t:
        by_name = t.create_index(os.path.join(folder, "people.ix4"), "UPPER(NAME)")
        t.append(NAME="Ada", BORN=datetime.date(1815, 12, 10), NOTES="first programmer")
        recno = t.append({"NAME": "alan", "AMT": 12.5})
        t.update(recno, NOTES="a memo value of any length")
        for record in by_name:
            print(record.recno, record["NAME"], record["NOTES"])
        found = by_name.find("ADA")
        if found is not None:
            print(found["BORN"], len(t), t[-1]["NAME"])
    try:
        kesdb.Table.open(os.path.join(folder, "missing.dbf"))
    except FileNotFoundError as e:
        print("as expected:", e)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as scratch:
            main(scratch)
