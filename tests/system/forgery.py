"""What an attacker who controls a package can make of it: other bytes of the
same size and CRC-32 as a file, and a package whose entry holds them while
every header, the directory's digests included, stays as it was."""

import struct
import zlib


def crc_twin(data, at=None):
    """Bytes of the length and CRC-32 of `data` that differ from it: one byte
    flipped at `at` (the middle by default), then 32 bits after it chosen so
    that the CRC-32 holds again. The CRC is linear in the data: the bits are
    found by elimination over GF(2)."""
    at = len(data) // 2 if at is None else at
    if len(data) < at + 9:
        raise ValueError("too short to forge")
    changed = bytearray(data)
    changed[at] ^= 0xFF
    target = zlib.crc32(data) ^ zlib.crc32(bytes(changed))
    base = zlib.crc32(bytes(changed))
    # What flipping each of 64 candidate bits does to the CRC.
    rows = []
    for bit in range(64):
        flipped = bytearray(changed)
        flipped[at + 1 + bit // 8] ^= 1 << (bit % 8)
        rows.append((zlib.crc32(bytes(flipped)) ^ base, 1 << bit))
    basis = {}
    for effect, bits in rows:
        for pivot in sorted(basis, reverse=True):
            if effect >> pivot & 1:
                effect ^= basis[pivot][0]
                bits ^= basis[pivot][1]
        if effect:
            basis[effect.bit_length() - 1] = (effect, bits)
    chosen, left = 0, target
    for pivot in sorted(basis, reverse=True):
        if left >> pivot & 1:
            left ^= basis[pivot][0]
            chosen ^= basis[pivot][1]
    if left:
        raise ValueError("no twin at this place")
    for bit in range(64):
        if chosen >> bit & 1:
            changed[at + 1 + bit // 8] ^= 1 << (bit % 8)
    twin = bytes(changed)
    assert len(twin) == len(data) and twin != data and zlib.crc32(twin) == zlib.crc32(data)
    return twin


def deflated(data, level=6):
    """Raw deflate, as a ZIP entry stores it."""
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def with_stored_data(archive, name, stored):
    """`archive` (the bytes of a ZIP file without zip64 records) with the
    stored data of the entry `name` replaced by `stored`: only its compressed
    sizes and the offsets after it change; CRC, sizes, names, extra fields
    and everything else stay byte for byte."""
    end = archive.rindex(b"PK\x05\x06")
    count, _, directory_start = struct.unpack_from("<HII", archive, end + 10)
    headers, at = [], directory_start
    for _ in range(count):
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", archive, at + 28)
        length = 46 + name_length + extra_length + comment_length
        headers.append(bytearray(archive[at:at + length]))
        at += length
    out = bytearray()
    for header in sorted(headers, key=lambda h: struct.unpack_from("<I", h, 42)[0]):
        offset = struct.unpack_from("<I", header, 42)[0]
        name_length, extra_length = struct.unpack_from("<HH", archive, offset + 26)
        local = bytearray(archive[offset:offset + 30 + name_length + extra_length])
        start = offset + len(local)
        data = archive[start:start + struct.unpack_from("<I", header, 20)[0]]
        entry = bytes(header[46:46 + struct.unpack_from("<H", header, 28)[0]]).decode()
        if entry == name:
            data = stored
            struct.pack_into("<I", local, 18, len(stored))
            struct.pack_into("<I", header, 20, len(stored))
        struct.pack_into("<I", header, 42, len(out))
        out += local + data
    directory = b"".join(bytes(h) for h in headers)
    tail = bytearray(archive[end:])
    struct.pack_into("<II", tail, 12, len(directory), len(out))
    return bytes(out + directory + tail)
