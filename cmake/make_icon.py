"""Packs PNG pictures into a Windows icon file, each picture stored as PNG.

Usage: make_icon.py OUT.ico PICTURE.png...
"""
import struct
import sys


def size_of(png):
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        raise SystemExit("not a PNG file")
    return struct.unpack(">II", png[16:24])


def main():
    out, files = sys.argv[1], sys.argv[2:]
    pictures = [open(f, "rb").read() for f in files]
    head = struct.pack("<HHH", 0, 1, len(pictures))
    entries, data = b"", b""
    offset = 6 + 16 * len(pictures)
    for png in pictures:
        w, h = size_of(png)
        # 0 stands for 256 in the one-byte size fields.
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    with open(out, "wb") as f:
        f.write(head + entries + data)


main()
