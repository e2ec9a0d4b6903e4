"""A pandas DataFrame written as a table and read back.

    python3 examples/dataframe.py [FOLDER]
"""

import os
import sys
import tempfile

import pandas

import kesdb


def main(folder: str) -> None:
    frame = pandas.DataFrame({
        "city": ["Zürich", "Ålesund", "Oslo"],
        "population": pandas.array([421878, 67114, None], dtype="Int64"),
        "area": [87.88, 131.3, 454.0],
        "surveyed": pandas.to_datetime(["2022-12-31", "2023-01-01", None]),
    })
    path = os.path.join(folder, "cities.dbf")
    with kesdb.Table.from_dataframe(path, frame, codepage=1252) as table:
        print([tuple(field) for field in table.fields])
    back = kesdb.read_dataframe(path, index="CITY")
    print(back)
    print(back.dtypes)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as scratch:
            main(scratch)
