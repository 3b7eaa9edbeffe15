"""Writes a ZIP archive for the extraction tests with Python's zipfile.

    make_archive.py CASE ARCHIVE

Every file entry holds its own stored name, so a test can tell where an entry
went. The cases:

  names       hostile and unusual entry names
  attributes  Unix modes, DOS attributes, a symbolic link, an entry without a mode
  times       DOS times and "UT" extended time stamps
  damaged     a good entry, one whose data cannot be decoded, one whose data does
              not match its checksum, another good one
  empty       no entries at all
  large       entries far larger than the extractor's buffer, deflated and
              stored, and one compressed with bzip2, which the extractor does
              not decode; the files it should write go to ARCHIVE.d/ as well
  unicode     two names that differ only in characters outside ASCII
  comment     two entries and an archive comment of 60,000 bytes, which the
              reader has to search back through for the directory's end
  maxcomment  the same with a comment of 65,535 bytes, the longest there is
  zip64       entries whose local headers keep their sizes in zip64 fields
  prefixed    a stub of 1,000 bytes, then an archive whose entries carry "UT"
              times; its offsets do not count the stub
  prefixed_adjusted
              the same, its offsets counting the stub
  windowsnames
              a good entry among names that Windows cannot hold: device names
              with and without extensions, a trailing dot or space, ":" and "?"
  nearlimit   a good entry, and one whose path is 159 characters, two long
              folders and a one-letter name: below a target folder of 100
              characters with its separator, 259 in all, the most Windows takes

Archives whose fields lie, written field by field:

  overlap     100 directory headers over one local entry of 1 MiB of zeros
  bomb        an entry that declares 4 KiB and inflates to 64 MiB
  liar        a good entry, then one whose directory header understates its size
  badname     a good entry, then one whose name is not UTF-8
  longnames   a name of 255 bytes, the longest a Linux folder takes, and one of
              3,000 folder levels
  descriptor  entries whose CRC and sizes follow their data in a data descriptor,
              with and without its signature, one of them giving a CRC there
              that contradicts the directory's, between good entries
  overrun     a good entry, one whose data would run into the next local header,
              and a good one after it
  digests     entries whose directory headers carry the SHA-256 of their data,
              as the publisher's tool writes them: a good one, and one whose
              data is other bytes of the size and CRC-32 that its record gives

Directories that do not hold together, each of one small entry:

  huge_count          a zip64 end record that counts 2^62 entries
  outside             a directory offset past the end of the file
  wrapping            a zip64 directory offset that wraps around 2^64
  cut_zip64           a zip64 locator without the zip64 end record before it
  disks               an end record of the second disk
  name_overrun        a directory header whose name runs past the directory
  missing_zip64       a compressed size that sends a reader to a zip64 block
                      that holds the uncompressed size alone
  local_at_directory  a local header offset where the directory begins
  extra_header        two directory headers where the end record counts one
"""

import hashlib
import os
import random
import stat
import struct
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
from forgery import crc_twin  # noqa: E402

DOS_TIME = (2001, 2, 3, 4, 5, 6)
HOST_DOS, HOST_UNIX = 0, 3


def entry(name, host=HOST_UNIX, external=None, mode=0o644, extra=b""):
    info = zipfile.ZipInfo(name, DOS_TIME)
    info.create_system = host
    info.external_attr = (mode << 16) if external is None else external
    info.extra = extra
    return info


def extended_time(flags, *seconds):
    body = bytes([flags]) + b"".join(s.to_bytes(4, "little", signed=True) for s in seconds)
    return b"UT" + len(body).to_bytes(2, "little") + body


def names(archive):
    for name in ("../x.txt", "C:\\Windows\\x.dll", "a/../../b", "/abs/y.txt",
                 "dir\\sub\\f.txt", "..\\..\\up.txt", "nested/deeper/c.txt", "c:/../../z.txt"):
        archive.writestr(entry(name), name)
    # Ends with a slash but is not marked as a folder.
    archive.writestr(entry("only/folders/"), b"")
    archive.writestr(entry("marked", external=(stat.S_IFDIR | 0o755) << 16 | 0x10), b"")
    archive.writestr(entry("dos_folder", HOST_DOS, 0x10), b"")


def attributes(archive):
    for name, mode in (("rw.txt", 0o644), ("run.sh", 0o755), ("ro.txt", 0o444),
                       ("suid", 0o4755)):
        archive.writestr(entry(name, mode=stat.S_IFREG | mode), name)
    archive.writestr(entry("dos_ro.txt", HOST_DOS, 0x21), "dos_ro.txt")
    archive.writestr(entry("dos.txt", HOST_DOS, 0x20), "dos.txt")
    archive.writestr(entry("dos_hidden.txt", HOST_DOS, 0x22), "dos_hidden.txt")
    archive.writestr(entry("dos_system.txt", HOST_DOS, 0x24), "dos_system.txt")
    # zipfile gives every entry a mode; clear_attributes takes this one's away.
    archive.writestr(entry("nomode.txt"), "nomode.txt")
    archive.writestr(entry("link", mode=stat.S_IFLNK | 0o777), "../outside")


def times(archive):
    archive.writestr(entry("dos_only.txt"), "dos_only.txt")
    archive.writestr(entry("ut_modified.txt", extra=extended_time(1, 1000000000)),
                     "ut_modified.txt")
    archive.writestr(entry("ut_both.txt", extra=extended_time(3, 1000000000, 1100000000)),
                     "ut_both.txt")
    # Announces an access time that the block has no room for.
    archive.writestr(entry("ut_short.txt", extra=extended_time(3, 1000000000)),
                     "ut_short.txt")


def damaged(archive):
    archive.writestr(entry("good.txt"), "good.txt")
    # Level 0 makes stored deflate blocks; the second one gets broken below.
    archive.writestr(entry("bad.bin"), bytes(range(256)) * 400,
                     compress_type=zipfile.ZIP_DEFLATED, compresslevel=0)
    archive.writestr(entry("flipped.txt"), "flipped.txt", compress_type=zipfile.ZIP_STORED)
    archive.writestr(entry("after.txt"), "after.txt")


def comment(archive, size=60000):
    archive.writestr(entry("first.txt"), "first.txt")
    archive.writestr(entry("second.txt"), "second.txt")
    archive.comment = bytes(random.Random(3).randrange(256) for _ in range(size))


def zip64(archive):
    for name in ("first.txt", "second.txt"):
        with archive.open(entry(name), "w", force_zip64=True) as data:
            data.write(name.encode())


# Times that the DOS time cannot hold, an odd number of seconds apart: only
# the "UT" fields give these entries' files 99,999,999 seconds between them.
EARLY_TIME, LATE_TIME = 1000000001, 1100000000
STUB = b"#!/bin/sh\necho a self-extracting stub\nexit 0\n".ljust(1000, b"\0")


def timed(archive):
    archive.writestr(entry("early.txt", extra=extended_time(1, EARLY_TIME)), "early.txt")
    archive.writestr(entry("late.txt", extra=extended_time(1, LATE_TIME)), "late.txt",
                     compress_type=zipfile.ZIP_DEFLATED)


def large_files():
    rng = random.Random(7)
    text = "".join("line %d of a text that deflates well\n" % i for i in range(40000))
    return {"text.txt": (text.encode(), zipfile.ZIP_DEFLATED),
            "noise.bin": (rng.randbytes(700_000), zipfile.ZIP_DEFLATED),
            "stored.bin": (rng.randbytes(600_000), zipfile.ZIP_STORED)}


def large(archive):
    for name, (data, method) in large_files().items():
        archive.writestr(entry(name), data, compress_type=method)
    archive.writestr(entry("bzip2.txt"), "bzip2.txt" * 1000, compress_type=zipfile.ZIP_BZIP2)


def write_large_files(folder):
    os.makedirs(folder, exist_ok=True)
    for name, (data, _) in large_files().items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def prefixed(path, adjusted):
    """An archive after STUB; zipfile's offsets count whatever its file holds
    before it."""
    with open(path, "wb") as out:
        if adjusted:
            out.write(STUB)
            with zipfile.ZipFile(out, "w") as archive:
                timed(archive)
            return
        with zipfile.ZipFile(out, "w") as archive:
            timed(archive)
    with open(path, "rb") as data:
        content = data.read()
    with open(path, "wb") as out:
        out.write(STUB + content)


def break_second_block(path, name):
    """Makes the second stored block of entry `name` undecodable (its length
    check fails) while the first block still decodes."""
    with zipfile.ZipFile(path) as archive:
        offset = archive.getinfo(name).header_offset
    with open(path, "r+b") as data:
        data.seek(offset + 26)
        name_length, extra_length = struct.unpack("<HH", data.read(4))
        first_block = offset + 30 + name_length + extra_length
        data.seek(first_block + 1)
        (first_length,) = struct.unpack("<H", data.read(2))
        data.seek(first_block + 5 + first_length + 3)
        data.write(b"\0\0")


def flip_first_byte(path, name):
    """Changes the first data byte of the stored entry `name`, so that its data
    no longer matches its checksum."""
    with zipfile.ZipFile(path) as archive:
        offset = archive.getinfo(name).header_offset
    with open(path, "r+b") as data:
        data.seek(offset + 26)
        name_length, extra_length = struct.unpack("<HH", data.read(4))
        data.seek(offset + 30 + name_length + extra_length)
        first = data.read(1)
        data.seek(-1, 1)
        data.write(bytes([first[0] ^ 0x20]))


def clear_attributes(path, name):
    """Sets the external attributes of entry `name` to 0 in the central directory."""
    with open(path, "r+b") as data:
        data.seek(-22, 2)
        end = data.read(22)
        (count,) = struct.unpack("<H", end[10:12])
        (position,) = struct.unpack("<I", end[16:20])
        for _ in range(count):
            data.seek(position)
            header = data.read(46)
            name_length, extra_length, comment_length = struct.unpack("<HHH", header[28:34])
            if data.read(name_length) == name.encode():
                data.seek(position + 38)
                data.write(b"\0\0\0\0")
            position += 46 + name_length + extra_length + comment_length


def unicode_names(archive):
    for name in ("数据/a.dat", "资源/a.dat"):
        archive.writestr(entry(name), name)


class RawArchive:
    """Writes a ZIP archive field by field: every local header says what it is
    given, and every directory header too, true or not."""

    def __init__(self):
        self.data = b""
        self.records = []

    def local(self, name, payload, method, crc, size, flags=0x800, compressed=None):
        """Adds a local header and its data; returns the header's offset."""
        offset = len(self.data)
        compressed = len(payload) if compressed is None else compressed
        self.data += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc,
                                 compressed, size, len(name), 0) + name + payload
        return offset

    def record(self, name, offset, method, crc, compressed, size, flags=0x800, extra=b"",
               name_size=None):
        """Adds a directory header naming the local header at `offset`."""
        name_size = len(name) if name_size is None else name_size
        self.records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, flags,
                                        method, 0, 0x21, crc, compressed, size, name_size,
                                        len(extra), 0, 0, 0, (stat.S_IFREG | 0o644) << 16,
                                        offset) + name + extra)

    def entry(self, name, content, deflate=False):
        """A truthful entry."""
        payload = deflated(content) if deflate else content
        method = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
        crc = zlib.crc32(content)
        offset = self.local(name, payload, method, crc, len(content))
        self.record(name, offset, method, crc, len(payload), len(content))

    def directory_size(self):
        return sum(len(record) for record in self.records)

    def write(self, path, end=None):
        """Writes the archive, with `end` after the directory (by default the
        end record that tells the truth)."""
        directory = b"".join(self.records)
        if end is None:
            end = end_record(len(self.records), len(directory), len(self.data))
        with open(path, "wb") as out:
            out.write(self.data + directory + end)


def end_record(count, size, offset, disk=0):
    return struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, count, count, size, offset, 0)


def zip64_end(count, size, offset, at):
    """A zip64 end record, which lies at `at`, its locator, and an end record
    that sends a reader to them."""
    return (struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, size, offset) +
            struct.pack("<IIQI", 0x07064B50, 0, at, 1) +
            end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF))


def deflated(content):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(content) + compressor.flush()


def overlap(raw):
    content = bytes(1 << 20)
    payload = deflated(content)
    crc = zlib.crc32(content)
    offset = raw.local(b"a.bin", payload, zipfile.ZIP_DEFLATED, crc, len(content))
    for i in range(100):
        raw.record(b"a%d.bin" % i, offset, zipfile.ZIP_DEFLATED, crc, len(payload), len(content))


def bomb(raw):
    payload = deflated(bytes(64 << 20))
    crc = zlib.crc32(bytes(4096))
    offset = raw.local(b"bomb.bin", payload, zipfile.ZIP_DEFLATED, crc, 4096)
    raw.record(b"bomb.bin", offset, zipfile.ZIP_DEFLATED, crc, len(payload), 4096)


def liar(raw):
    raw.entry(b"good.txt", b"good.txt")
    content = b"the record says this is shorter"
    crc = zlib.crc32(content)
    offset = raw.local(b"liar.txt", content, zipfile.ZIP_STORED, crc, len(content))
    raw.record(b"liar.txt", offset, zipfile.ZIP_STORED, crc, len(content), 10)


def badname(raw):
    raw.entry(b"good.txt", b"good.txt")
    raw.entry(b"caf\xe9.txt", b"latin-1")


def longnames(raw):
    raw.entry(b"n" * 251 + b".txt", b"long", deflate=True)
    raw.entry(b"d/" * 3000 + b"f", b"deep")


def descriptor(raw):
    """Entries whose local headers leave the CRC and sizes to a descriptor
    after the data."""
    raw.entry(b"good.txt", b"good.txt")
    for name, signature, wrong in ((b"signed.txt", True, False), (b"unsigned.txt", False, False),
                                   (b"wrong_crc.txt", True, True)):
        crc = zlib.crc32(name)
        offset = raw.local(name, name, zipfile.ZIP_STORED, 0, 0, flags=0x808, compressed=0)
        raw.data += (struct.pack("<I", 0x08074B50) if signature else b"") + struct.pack(
            "<III", crc ^ 1 if wrong else crc, len(name), len(name))
        raw.record(name, offset, zipfile.ZIP_STORED, crc, len(name), len(name), flags=0x808)
    raw.entry(b"after.txt", b"after.txt")


def overrun(raw):
    raw.entry(b"good.txt", b"good.txt")
    content = b"overrun.txt"
    crc = zlib.crc32(content)
    # Both headers claim the next local header as data too.
    claimed = len(content) + 40
    offset = raw.local(b"overrun.txt", content, zipfile.ZIP_STORED, crc, claimed,
                       compressed=claimed)
    raw.record(b"overrun.txt", offset, zipfile.ZIP_STORED, crc, claimed, claimed)
    raw.entry(b"after.txt", b"after.txt")


def digests(raw):
    def digest_block(content):
        return struct.pack("<HH", 0x4851, 32) + hashlib.sha256(content).digest()

    for name, content, stored in ((b"genuine.bin", b"genuine " * 500, b"genuine " * 500),
                                  (b"forged.bin", b"forged " * 500, crc_twin(b"forged " * 500))):
        crc = zlib.crc32(content)
        offset = raw.local(name, stored, zipfile.ZIP_STORED, crc, len(content))
        raw.record(name, offset, zipfile.ZIP_STORED, crc, len(stored), len(content),
                   extra=digest_block(content))


def one_entry(raw):
    raw.entry(b"a.txt", b"a.txt")
    return raw.directory_size(), len(raw.data)


def huge_count(raw):
    size, offset = one_entry(raw)
    return zip64_end(1 << 62, size, offset, offset + size)


def outside(raw):
    size, _ = one_entry(raw)
    return end_record(1, size, 0xFFFFFF00)


def wrapping(raw):
    size, offset = one_entry(raw)
    return zip64_end(1, size, (1 << 64) - 1, offset + size)


def cut_zip64(raw):
    size, offset = one_entry(raw)
    return zip64_end(1, size, offset, offset + size)[56:]


def disks(raw):
    size, offset = one_entry(raw)
    return end_record(1, size, offset, disk=1)


def name_overrun(raw):
    offset = raw.local(b"a.txt", b"a.txt", zipfile.ZIP_STORED, zlib.crc32(b"a.txt"), 5)
    raw.record(b"a.txt", offset, zipfile.ZIP_STORED, zlib.crc32(b"a.txt"), 5, 5, name_size=200)


def missing_zip64(raw):
    crc = zlib.crc32(b"a.txt")
    offset = raw.local(b"a.txt", b"a.txt", zipfile.ZIP_STORED, crc, 5)
    raw.record(b"a.txt", offset, zipfile.ZIP_STORED, crc, 0xFFFFFFFF, 0xFFFFFFFF,
               extra=struct.pack("<HHQ", 1, 8, 5))


def local_at_directory(raw):
    crc = zlib.crc32(b"a.txt")
    raw.local(b"a.txt", b"a.txt", zipfile.ZIP_STORED, crc, 5)
    raw.record(b"a.txt", len(raw.data), zipfile.ZIP_STORED, crc, 5, 5)


def extra_header(raw):
    raw.entry(b"a.txt", b"a.txt")
    raw.entry(b"b.txt", b"b.txt")
    return end_record(1, raw.directory_size(), len(raw.data))


def windows_names(archive):
    for name in ("good.txt", "CON", "sub/nul.txt", "Aux.tar.gz", "com1.log", "dot.", "space ",
                 "dir./in.txt", "file:stream", "what?.txt"):
        archive.writestr(entry(name), name)


def near_limit(archive):
    archive.writestr(entry("ok.txt"), "ok.txt")
    name = "f" * 78 + "/" + "g" * 78 + "/x"
    archive.writestr(entry(name), name)


RAW_CASES = {"overlap": overlap, "bomb": bomb, "liar": liar, "badname": badname,
             "longnames": longnames, "descriptor": descriptor, "overrun": overrun,
             "huge_count": huge_count, "outside": outside, "wrapping": wrapping,
             "cut_zip64": cut_zip64, "disks": disks, "name_overrun": name_overrun,
             "missing_zip64": missing_zip64, "local_at_directory": local_at_directory,
             "extra_header": extra_header, "digests": digests}

CASES = {"names": names, "attributes": attributes, "times": times, "damaged": damaged,
         "empty": lambda archive: None, "large": large, "unicode": unicode_names,
         "comment": comment, "maxcomment": lambda archive: comment(archive, 65535),
         "zip64": zip64, "windowsnames": windows_names, "nearlimit": near_limit}


def write(case, path):
    """Writes the archive of `case` to `path`."""
    if case in RAW_CASES:
        raw = RawArchive()
        raw.write(path, RAW_CASES[case](raw))
        return
    if case.startswith("prefixed"):
        prefixed(path, adjusted=case == "prefixed_adjusted")
        return
    with zipfile.ZipFile(path, "w") as archive:
        CASES[case](archive)
    if case == "damaged":
        break_second_block(path, "bad.bin")
        flip_first_byte(path, "flipped.txt")
    if case == "attributes":
        clear_attributes(path, "nomode.txt")
    if case == "large":
        write_large_files(path + ".d")


if __name__ == "__main__":
    write(sys.argv[1], sys.argv[2])
