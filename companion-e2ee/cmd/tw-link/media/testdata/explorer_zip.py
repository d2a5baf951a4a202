"""Writes an explorer archive with Python's zipfile from the members on stdin, one a line.

A line is "mode<TAB>declared<TAB>name<TAB>data": the Unix mode in octal with its type bits; "-", or
the uncompressed size written into both headers in place of the real one; the member's name; its
data as text. Members are stored, so a patched size leaves the data as it was.
"""
import struct
import sys
import zipfile


def patch_sizes(path, declared):
    with open(path, "r+b") as f:
        blob = bytearray(f.read())
        central = 0
        while True:
            central = blob.find(b"PK\x01\x02", central)
            if central < 0:
                break
            name_len, extra_len, comment_len = struct.unpack_from("<HHH", blob, central + 28)
            name = bytes(blob[central + 46:central + 46 + name_len]).decode()
            if name in declared:
                struct.pack_into("<I", blob, central + 24, declared[name])
                local = struct.unpack_from("<I", blob, central + 42)[0]
                struct.pack_into("<I", blob, local + 22, declared[name])
            central += 46 + name_len + extra_len + comment_len
        f.seek(0)
        f.write(blob)


def main():
    path = sys.argv[1]
    declared = {}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for line in sys.stdin.read().split("\n"):
            if not line:
                continue
            mode, size, name, data = line.split("\t")
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = int(mode, 8) << 16
            archive.writestr(info, data)
            if size != "-":
                declared[name] = int(size)
    patch_sizes(path, declared)


main()
