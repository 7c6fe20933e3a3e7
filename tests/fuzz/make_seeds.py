#!/usr/bin/env python3
"""Writes the fuzzers' seeds: archives into tests/fuzz/seeds/, deltas into delta-seeds/.

    tests/fuzz/make_seeds.py [UPDPACK]

The hand-made archives are damaged or odd ones that the packer refuses to make. With the
path of a built updpack, the packer's own archives are made too. The deltas are bodies
against the delta fuzzer's fixed base, made here as the packer lays them out (their frames
by the zstd program), each also as the streams the fuzzer makes into frames itself. The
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


def number(value):
    """A LEB128 number."""
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def entry(seek, copy, extra):
    """A control entry; the seek zigzagged."""
    return number(seek * 2 if seek >= 0 else -seek * 2 - 1) + number(copy) + number(extra)


def runs(*pairs):
    return b"".join(number(zeros) + number(literals) for zeros, literals in pairs)


def streams(result_length, control, run_bytes=b"", diff=b"", extra=b"", dictionary=(0, 0), in_result=False,
            carried=False):
    """One segment as the fuzzer's stream mode reads it: lengths, the dictionary (its start
    doubled, plus 1 in the result; its length, the top bit set for carried differences),
    the streams."""
    parts = (control, run_bytes, diff, extra)
    start, length = dictionary
    return (struct.pack("<H", result_length) + b"".join(struct.pack("<H", len(p)) for p in parts) +
            struct.pack("<HH", start * 2 + in_result, length | carried << 15) + b"".join(parts))


def frame(data, prefix=None):
    """One zstd frame of `data`, its content size given, as the packer writes them; with
    `prefix`, the base's bytes it names as its raw prefix."""
    if not data:
        return b""
    with tempfile.TemporaryDirectory() as scratch:
        path, prefix_path = os.path.join(scratch, "stream"), os.path.join(scratch, "prefix")
        with open(path, "wb") as f:
            f.write(data)
        command = ["zstd", "-q", "-c", "-19", path]
        if prefix:
            with open(prefix_path, "wb") as f:
                f.write(prefix)
            command[1:1] = ["--patch-from=" + prefix_path]
        return subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout


def segment(result_length, control, run_bytes=b"", diff=b"", extra=b"", dictionary=(0, 0), result_before=None,
            carried=False):
    """One segment as the updater reads it: its header, then each stream's bytes, stored as
    they are where a frame would be no smaller (but the extra with a dictionary). The
    dictionary is the base's, or with `result_before` (the result of the segments before)
    the result's. `carried`: the differences carried."""
    start, length = dictionary
    source = B if result_before is None else result_before
    parts = []
    for data in (control, run_bytes, diff, extra):
        prefixed = data is extra and length
        made = frame(data, source[start:start + length] if prefixed else None)
        parts.append(made if prefixed or len(made) < len(data) else data)
    header = number(result_length)
    for k, (data, made) in enumerate(zip((control, run_bytes, diff, extra), parts)):
        header += number(len(data) * 2 + carried if k == 2 else len(data)) + number(len(made))
    return header + number(start * 2 + (result_before is not None)) + number(length) + b"".join(parts)


B = DELTA_BASE
N = len(B)
FEW = flipped(B, [10, 5000, 5001, 16000])
FEW_DIFF = bytes((FEW[i] - B[i]) & 0xFF for i in (10, 5000, 5001, 16000))
# Each seed is the mode byte, then the body (even) or the streams (odd).
DELTA_SEEDS_MADE = {
    "delta_nothing": b"\x00",
    "delta_few_changes": b"\x00" + segment(N, entry(0, N, 0), runs((10, 1), (4989, 2), (10998, 1), (383, 0)), FEW_DIFF),
    "delta_end_to_start": b"\x00" + segment(N, entry(12000, N - 12000, 0) + entry(-N, 12000, 0), runs((N, 0))),
    "delta_segments": b"\x00" + segment(100, entry(0, 100, 0), runs((100, 0))) +
                      segment(60, entry(4000, 50, 10), runs((49, 1)), b"\x01", b"0123456789"),
    "streams_few_changes": b"\x01" + streams(N, entry(0, N, 0), runs((10, 1), (4989, 2), (10998, 1), (383, 0)), FEW_DIFF),
    "streams_insert_delete": b"\x01" + streams(N - 300, entry(0, 3000, 200) + entry(0, 6000, 0) + entry(500, N - 9500, 0),
                                                 runs((N - 500, 0)), b"", noise(200, 1)),
    "streams_unlike_base": b"\x01" + streams(1500, entry(0, 0, 1500), b"", b"", noise(1500, 3)),
    "streams_repeats": b"\x01" + streams(14 * 40, entry(0, 0, 14 * 40), b"", b"", b"Lumivane 1.01 " * 40),
    "delta_dictionary": b"\x00" + segment(2010, entry(0, 0, 2010), extra=b"new:" + B[1000:3000] + b"!end!!",
                                           dictionary=(1000, 2000)),
    "streams_dictionary": b"\x01" + streams(1010, entry(0, 10, 1000), runs((10, 0)), b"", B[500:1500], (400, 1200)),
    "delta_result_dictionary": b"\x00" + segment(1000, entry(0, 0, 1000), extra=noise(1000, 4)) +
                               segment(610, entry(0, 0, 610), extra=b"again:" + noise(1000, 4)[200:800] + b"!end",
                                       dictionary=(0, 1000), result_before=noise(1000, 4)),
    "streams_result_dictionary": b"\x01" + streams(300, entry(0, 0, 300), b"", b"", noise(300, 5)) +
                                 streams(300, entry(0, 0, 300), b"", b"", noise(300, 5), (0, 300), True),
    "delta_carried": b"\x00" + segment(N, entry(0, N, 0), runs((10, 1), (4989, 2), (10998, 1), (383, 0)),
                                         bytes([0x7F, 0x81, 0x01, 0xFF]), carried=True),
    "streams_carried": b"\x01" + streams(300, entry(0, 150, 0) + entry(1000, 150, 0), runs((20, 2), (200, 3), (75, 0)),
                                           bytes([0x80, 0x7F, 0x01, 0xFF, 0x40]), carried=True),
    "streams_segments": b"\x01" + streams(8, entry(100, 4, 4), runs((4, 0)), b"", b"seg1") +
                        streams(8, entry(5, 8, 0), runs((2, 3), (3, 0)), b"\x01\x02\x03"),
}


def write(name, data, folder=SEEDS):
    assert len(data) < 4096, name
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def write_delta_seeds():
    os.makedirs(DELTA_SEEDS, exist_ok=True)
    for name in os.listdir(DELTA_SEEDS):
        os.remove(os.path.join(DELTA_SEEDS, name))
    for name, data in DELTA_SEEDS_MADE.items():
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
