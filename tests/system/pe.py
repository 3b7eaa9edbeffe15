"""What the tests read of a Windows program (a PE file): its sections and its
version resource."""

import struct

RT_VERSION = 16
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD


def _align4(offset):
    return (offset + 3) & ~3


class Program:
    """The PE file at `path`: `sections` maps each section's name to its
    (address, bytes)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(path + " is not a PE file")
        count, _, symbols, symbol_count, optional_size = struct.unpack_from(
            "<HIIIH", self.data, pe + 6)
        # Names longer than eight bytes (".debug_info", ".gnu_debuglink") are
        # "/OFFSET" into the string table after the symbols.
        strings = symbols + symbol_count * 18
        self.sections = {}
        for i in range(count):
            raw_name, size, address, raw_size, raw_at = struct.unpack_from(
                "<8sIIII", self.data, pe + 24 + optional_size + 40 * i)
            name = raw_name.rstrip(b"\0")
            if name.startswith(b"/"):
                start = strings + int(name[1:])
                name = self.data[start:self.data.index(b"\0", start)]
            self.sections[name.decode()] = (address,
                                            self.data[raw_at:raw_at + min(size, raw_size)])

    def resource(self, kind):
        """The bytes of the first resource of type `kind`."""
        base, rsrc = self.sections[".rsrc"]

        def first(directory, wanted=None):
            named, numbered = struct.unpack_from("<HH", rsrc, directory + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", rsrc, directory + 16 + 8 * i)
                if wanted is None or ident == wanted:
                    return target & 0x7FFFFFFF
            raise KeyError("no resource of type %d" % kind)

        language = first(first(first(0, kind)))
        address, size = struct.unpack_from("<II", rsrc, language)
        return rsrc[address - base:address - base + size]

    def version(self):
        """(file version, product version, {name: text}) of the version
        resource: the fixed numbers as four-tuples, and its strings."""
        data = self.resource(RT_VERSION)
        fixed, strings = None, {}

        def read(at):
            """Reads the block at `at` and those inside it; returns its end."""
            nonlocal fixed
            length, value_length, text = struct.unpack_from("<HHH", data, at)
            key_end = at + 6
            while data[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = data[at + 6:key_end].decode("utf-16-le")
            value_at = _align4(key_end + 2)
            value = data[value_at:value_at + value_length * (2 if text else 1)]
            if key == "VS_VERSION_INFO":
                fixed = struct.unpack_from("<6I", value)
            elif text and value:
                strings[key] = value.decode("utf-16-le").rstrip("\0")
            child = _align4(value_at + len(value))
            while child < at + length:
                child = _align4(read(child))
            return at + length

        read(0)
        if fixed is None or fixed[0] != FIXED_FILE_INFO_SIGNATURE:
            raise ValueError("the version resource has no fixed file information")

        def numbers(most, least):
            return (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)

        return numbers(fixed[2], fixed[3]), numbers(fixed[4], fixed[5]), strings
