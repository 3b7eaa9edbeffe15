"""Writes the fuzz targets' first inputs.

    make_seeds.py KEY FOLDER

FOLDER/manifest/ gets a few manifests scrambled with KEY; FOLDER/extract/ and
FOLDER/zipdir/ get the archives of tests/helpers/make_archive.py that are
small and one with zip64 directory headers and end records by Info-ZIP's zip,
zipdir/ also the archives whose directories do not hold together; and
FOLDER/stream/ the archives of extract/, each after four bytes that choose
the sizes of the pieces it arrives in; FOLDER/ranged/ a few inputs of
random bytes, from which the target draws its answers; and FOLDER/chunks/
small archives whose entries are deflated in chunks, with chunk tables."""

import hashlib
import os
import random
import struct
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
import make_archive  # noqa: E402

MANIFESTS = {
    "release": ["VERSION_FILE;1.0.3;config.txt;config_tmp.txt;https://h/pc/config.txt",
                "LAUNCH_FILE;1.0.3;null;launcher.zip;https://h/pc/launcher.zip",
                "GAME_FILE;1.0.3;null;\\Data\\game.zip;https://h/pc/game.zip",
                "LAUNCHUP_FILE;1.0.3;null;launchup.dat;https://h/pc/launchup.dat"],
    "odd": ["VERSION_FILE;;1.0;; config.txt ;null;null;extra;fields",
            "SHORT;line", ";;;;;", "KEY;a;b;c;d", "KEY;e;f;g;h"],
    # Certificate lines of the right forms; their signatures verify nothing.
    "certified": ["VERSION_FILE;1.0.3;config.txt;config_tmp.txt;https://h/pc/config.txt",
                  "ROOT;2;1;" + "A" * 43 + "=,B" + "A" * 42 + "=",
                  "ROOTSIG;2;" + "A" * 86 + "==",
                  "CERT;3;2030-01-01T00:00:00Z;" + "Q" * 43 + "=",
                  "CERTSIG;" + "A" * 86 + "==",
                  "SIGNATURE;1;2030-01-01T00:00:00Z;" + "A" * 86 + "=="],
}

SMALL_CASES = ["names", "attributes", "times", "damaged", "unicode", "zip64", "prefixed",
               "prefixed_adjusted", "overlap", "liar", "badname", "descriptor", "overrun"]
HOSTILE_DIRECTORIES = ["huge_count", "outside", "wrapping", "cut_zip64", "disks",
                       "name_overrun", "missing_zip64", "local_at_directory", "extra_header"]


def scramble(plain, key):
    return bytes((byte + key[i % len(key)]) % 256 for i, byte in enumerate(plain))


def infozip64(path):
    with tempfile.TemporaryDirectory() as stage:
        for name in ("first.txt", "second.txt"):
            with open(os.path.join(stage, name), "w") as out:
                out.write(name * 20)
        subprocess.run(["zip", "-q", "-fz", os.path.abspath(path), "first.txt", "second.txt"],
                       cwd=stage, check=True)


def chunked_archive(path, data, cuts):
    """A ZIP file of one entry of `data` deflated in chunks that end at
    `cuts`, its chunk table between the entry and the directory, as the
    publisher's tool writes them (small chunker sizes: 64, 64, 4096)."""
    pieces, records, begin = [], [], 0
    for i, end in enumerate(cuts):
        deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
        last = i + 1 == len(cuts)
        piece = deflater.compress(data[begin:end]) + deflater.flush(
            zlib.Z_FINISH if last else zlib.Z_FULL_FLUSH)
        pieces.append(piece)
        records.append(struct.pack("<II", end - begin, len(piece)) +
                       hashlib.sha256(data[begin:end]).digest())
        begin = end
    compressed = b"".join(pieces)
    table = b"QCT\x01" + struct.pack("<IIII", 64, 64, 4096, len(cuts)) + b"".join(records)
    name = b"big.pak"
    crc = zlib.crc32(data)
    local = struct.pack("<IHHHIIIIHH", 0x04034b50, 20, 0x800, 8, 0, crc, len(compressed),
                        len(data), len(name), 0) + name
    table_at = len(local) + len(compressed)
    extra = (struct.pack("<HH", 0x4851, 32) + hashlib.sha256(data).digest() +
             struct.pack("<HHQI", 0x4351, 44, table_at, len(table)) +
             hashlib.sha256(table).digest())
    central = struct.pack("<IHHHHIIIIHHHHHII", 0x02014b50, 0x32d, 20, 0x800, 8, 0, crc,
                          len(compressed), len(data), len(name), len(extra), 0, 0, 0,
                          0o100644 << 16, 0) + name + extra
    start = table_at + len(table)
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central), start, 0)
    with open(path, "wb") as out:
        out.write(local + compressed + table + central + end)


def main():
    key, folder = sys.argv[1].encode(), sys.argv[2]
    os.makedirs(os.path.join(folder, "manifest"), exist_ok=True)
    for target in ("extract", "zipdir", "stream", "ranged", "chunks"):
        os.makedirs(os.path.join(folder, target), exist_ok=True)
    for name, lines in MANIFESTS.items():
        plain = "".join(line + "\r\n" for line in lines).encode()
        with open(os.path.join(folder, "manifest", name), "wb") as out:
            out.write(scramble(plain, key))
    for case in SMALL_CASES + HOSTILE_DIRECTORIES:
        path = os.path.join(folder, "zipdir", case + ".zip")
        make_archive.write(case, path)
        if case in SMALL_CASES:
            shutil.copy(path, os.path.join(folder, "extract", case + ".zip"))
    infozip64(os.path.join(folder, "zipdir", "infozip64.zip"))
    shutil.copy(os.path.join(folder, "zipdir", "infozip64.zip"), os.path.join(folder, "extract"))
    for seed, name in enumerate(sorted(os.listdir(os.path.join(folder, "extract")))):
        with open(os.path.join(folder, "extract", name), "rb") as archive:
            data = archive.read()
        with open(os.path.join(folder, "stream", name), "wb") as out:
            out.write(seed.to_bytes(4, "little") + data)
    rng = random.Random(1)
    for seed in range(8):
        with open(os.path.join(folder, "ranged", "random%d" % seed), "wb") as out:
            out.write(rng.randbytes(64 << seed))
    text = b"".join(b"row %d of the table\n" % i for i in range(300))
    chunked_archive(os.path.join(folder, "chunks", "text.zip"), text, [1500, 3100, len(text)])
    chunked_archive(os.path.join(folder, "chunks", "noise.zip"), rng.randbytes(5000),
                    [100, 4196, 5000])


if __name__ == "__main__":
    main()
