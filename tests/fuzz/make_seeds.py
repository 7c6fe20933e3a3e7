#!/usr/bin/env python3
"""Writes the fuzzers' seeds: archives into tests/fuzz/seeds/, deltas into delta-seeds/.

    tests/fuzz/make_seeds.py [UPDPACK]

The hand-made archives are damaged or odd ones that the packer refuses to make. With the
path of a built updpack, the packer's own archives are made too. The deltas are xdelta3's
(run as the packer runs it) from the delta fuzzer's fixed base to edited copies of it. The
seeds are kept in the repository; run this again only to change them.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "seeds")
DELTA_SEEDS = os.path.join(HERE, "delta-seeds")


def archive(mark, count, entries, data=b"", tail=b""):
    """Header with `mark` and `count`, the name table, the location table, then data.

    Each entry is (name, offset, size); a name is cut or zero-padded to its field, with no
    terminator forced, so a name as long as the field fills it.
    """
    width = 32 if mark == b"2" else 16
    out = b"\0" * 11 + mark + struct.pack("<I", count)
    for name, _, _ in entries:
        out += name[:width].ljust(width, b"\0")
    for _, offset, size in entries:
        out += struct.pack("<II", offset, size)
    return out + data + tail


def tail_name(name):
    """The fuzzer also looks up the name stored at the input's end, before a length byte."""
    return name + bytes([len(name)])


def packed(files):
    """A mark-'2' archive of (name, bytes), the data in order, as the packer lays it out."""
    entries, data = [], b""
    for name, body in files:
        entries.append((name, len(data), len(body)))
        data += body
    return archive(b"2", len(entries), entries, data)


HAND_MADE = {
    "empty": b"",
    "header_short_11": b"UPDATEDATA\0",
    "header_short_13": b"\0" * 11 + b"2\x01",
    "header_only": b"\0" * 11 + b"2" + struct.pack("<I", 0),
    "all_zero_64": b"\0" * 64,
    "count_all_ones": b"\0" * 11 + b"2" + struct.pack("<I", 0xFFFFFFFF) + b"TESSARAX.exe\0",
    # N * 40 and N * 24 just past 32 bits, and N * 40 just inside them.
    "count_wrap_wide": archive(b"2", 0x06666667, [(b"TESSARAX.exe", 0, 4)], b"DATA"),
    "count_wrap_narrow": archive(b"1", 0x0AAAAAAB, [(b"archive.ini", 0, 4)], b"DATA"),
    "count_largest_wide": archive(b"2", 0x06666666, [(b"TESSARAX.exe", 0, 4)], b"DATA"),
    "offset_2g": archive(b"2", 3, [(b"TESSARAX.exe", 0x80000000, 4),
                                   (b"archive.ini", 0x7FFFFFFF, 4),
                                   (b"Instdata.pak", 0xFFFFFFF0, 4)], b"DATA"),
    "size_past_end": archive(b"2", 2, [(b"TESSARAX.exe", 0, 0xFFFFFFFF),
                                       (b"archive.ini", 2, 100)], b"DATA"),
    "size_zero": archive(b"2", 2, [(b"TESSARAX.exe", 0, 0), (b"archive.ini", 0, 4)], b"DATA"),
    "name_fills_wide": archive(b"2", 2, [(b"abcdefghijklmnopqrstuvwxyz012345", 0, 4),
                                         (b"abcdefghijklmnopqrstuvwxyz01234", 0, 4)], b"DATA"),
    "name_fills_narrow": archive(b"1", 2, [(b"abcdefghijklmnop", 0, 4),
                                           (b"abcdefghijklmno", 0, 4)], b"DATA"),
    "name_fills_last_field": archive(b"2", 1, [(b"X" * 32, 0, 4)])[:16 + 32],
    "mark_1_names": archive(b"1", 3, [(b"TESSARAX.exe", 0, 3), (b"archive.ini", 3, 3),
                                      (b"Instdata.pak", 6, 3)], b"abcdefghi"),
    "mark_0_names": archive(b"\0", 1, [(b"archive.ini", 0, 5)], b"[a]\r\n"),
    "directory_cut_names": archive(b"2", 4, [(b"TESSARAX.exe", 0, 1)] * 4)[:16 + 40],
    "directory_cut_location": archive(b"2", 2, [(b"TESSARAX.exe", 0, 0x01020304),
                                                (b"archive.ini", 0, 9)])[:16 + 64 + 6],
    "count_past_file": archive(b"2", 1000, [(b"TESSARAX.exe", 0, 4)]),
    "duplicates": archive(b"2", 2, [(b"TESSARAX.exe", 0, 2), (b"tessarax.EXE", 2, 2)], b"ABCD"),
    "backslash_names": archive(b"2", 3, [(b"a\\archive.ini", 0, 1), (b"\x83\x5c", 1, 1),
                                         (b"", 2, 1)], b"xyz"),
    "tail_name_folder": archive(b"2", 1, [(b"archive.ini", 0, 3)], b"abc",
                                tail_name(b"sub\\dir\\ARCHIVE.INI")),
}

PACKED_FILES = {
    "packed_profile": [(b"TESSARAX.exe", b"MZ\x90\0"), (b"archive.ini", b"[archive]\r\n"),
                       (b"extendZTX101.dat", b"\x01\x02\x03"), (b"Instdata.pak", b"PAK\0")],
    "packed_one": [(b"TESSARAX.exe", b"MZ")],
    "packed_sjis_name": [(b"\x83\x65\x83\x58\x83\x67.ini", b"x=1\r\n")],
}


# The delta fuzzer's base (delta_fuzz.cpp's FuzzBase): 16 KiB unlike itself anywhere.
DELTA_BASE = bytes(((i * 2654435761) & 0xFFFFFFFF) >> 24 for i in range(16384))


def noise(count, seed):
    state, out = seed, bytearray()
    for _ in range(count):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out.append(state >> 16 & 0xFF)
    return bytes(out)


def flipped(data, places):
    out = bytearray(data)
    for at in places:
        out[at] ^= 0xFF
    return bytes(out)


# (result, xdelta3's -W or None): each made from DELTA_BASE.
B = DELTA_BASE
DELTA_RESULTS = {
    "delta_few_changes": (flipped(B, [10, 5000, 5001, 16000]), None),
    "delta_insert_delete": (B[:3000] + noise(200, 1) + B[3000:9000] + B[9500:], None),
    "delta_end_to_start": (B[12000:] + B[:12000], None),
    "delta_grown": (B + noise(300, 2) + B[100:4000], None),
    "delta_shrunk_to_nothing": (b"", None),
    "delta_unlike_base": (noise(1500, 3), None),
    "delta_repeats": (b"Lumivane 1.01 " * 400, None),
    "delta_small_windows": (flipped(B, [100, 9000]) + B[:20000 - len(B)], 16384),
    "delta_copies_across_windows": (B[8000:] + B + B[:8000], 16384),
}

# Hand-made: a header alone (an empty result), one with an application header.
DELTA_HAND_MADE = {
    "delta_header_only": b"\xd6\xc3\xc4\x00\x00",
    "delta_application_header": b"\xd6\xc3\xc4\x00\x04\x03abc"
                                b"\x00\x0b\x05\x00\x05\x01\x00hello\x06",
}


def write(name, data, folder=SEEDS):
    assert len(data) < 4096, name
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def xdelta3(base, result, window):
    with tempfile.TemporaryDirectory() as scratch:
        paths = [os.path.join(scratch, n) for n in ("base", "result", "delta")]
        for path, data in zip(paths, (base, result)):
            with open(path, "wb") as f:
                f.write(data)
        command = ["xdelta3", "-e", "-f", "-S", "none", "-A", "-B", "524288"]
        if window:
            command += ["-W", str(window)]
        subprocess.run(command + ["-s", paths[0], paths[1], paths[2]], check=True)
        with open(paths[2], "rb") as f:
            return f.read()


def write_delta_seeds():
    os.makedirs(DELTA_SEEDS, exist_ok=True)
    for name, (result, window) in DELTA_RESULTS.items():
        write(name, xdelta3(DELTA_BASE, result, window), DELTA_SEEDS)
    for name, data in DELTA_HAND_MADE.items():
        write(name, data, DELTA_SEEDS)


def main():
    os.makedirs(SEEDS, exist_ok=True)
    for name, data in HAND_MADE.items():
        write(name, data)
    write_delta_seeds()
    if len(sys.argv) < 2:
        return
    with tempfile.TemporaryDirectory() as scratch:
        for name, files in PACKED_FILES.items():
            paths = []
            for file_name, body in files:
                path = os.path.join(os.fsencode(scratch), file_name)
                with open(path, "wb") as f:
                    f.write(body)
                paths.append(path)
            out = os.path.join(scratch, name)
            subprocess.run([sys.argv[1], "pack", out] + paths, check=True)
            with open(out, "rb") as f:
                data = f.read()
            # The packer lays archives out as the hand-made ones assume (its bytes 0..10
            # are a free signature).
            assert data[11:] == packed(files)[11:], name
            write(name, data)


if __name__ == "__main__":
    main()
