"""Writes the files of the extraction tests of an entry larger than 4 GiB.

    make_large_file.py FOLDER

FOLDER/big.bin is a sparse file of 4 GiB and 1 byte, mode 0755, zeros but for
"a" at its start, "b" just before 4 GiB and "c" at its end, which takes next to
no room on the disk; FOLDER/after.txt holds its own name."""

import os
import sys

SIZE = (1 << 32) + 1
MARKS = {0: b"a", (1 << 32) - 1: b"b", 1 << 32: b"c"}


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    big = os.path.join(folder, "big.bin")
    with open(big, "wb") as out:
        out.truncate(SIZE)
        for offset, mark in MARKS.items():
            out.seek(offset)
            out.write(mark)
    os.chmod(big, 0o755)
    with open(os.path.join(folder, "after.txt"), "wb") as out:
        out.write(b"after.txt")


if __name__ == "__main__":
    main()
