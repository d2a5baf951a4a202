# Writes the hostile and edge-case ZIP archives of the Wormhole archive review test with Python's
# zipfile, as a standard sender would make them, into the folder given as the argument.
import stat
import struct
import sys
import warnings
import zipfile

out = sys.argv[1]
warnings.simplefilter("ignore")  # zipfile warns about the duplicate on purpose


def archive(name, entries):
    with zipfile.ZipFile(f"{out}/{name}.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for entry in entries:
            info = zipfile.ZipInfo(entry["name"], date_time=(2024, 5, 6, 7, 8, 10))
            mode = entry.get("mode", stat.S_IFREG | 0o640)
            info.external_attr = mode << 16
            if mode == 0:
                info.create_system = 0  # written as by MS-DOS: no Unix mode at all
            if "extra" in entry:
                info.extra = entry["extra"]
            z.writestr(info, entry.get("data", b""))


def tw_extra(payload, declared=None):
    return struct.pack("<HH", 0x5457, len(payload) if declared is None else declared) + payload


archive("dotdot", [{"name": "../evil", "data": b"x"}])
archive("absolute", [{"name": "/etc/evil", "data": b"x"}])
archive("backslash", [{"name": "a\\b", "data": b"x"}])
archive("unclean", [{"name": "a/./b", "data": b"x"}])
archive("link", [{"name": "l", "data": b"/etc/passwd", "mode": stat.S_IFLNK | 0o777}])
archive("fifo", [{"name": "p", "mode": stat.S_IFIFO | 0o644}])
archive("duplicate", [{"name": "a", "data": b"1"}, {"name": "a", "data": b"2"}])
archive("folder_with_data", [{"name": "d/", "data": b"x", "mode": stat.S_IFDIR | 0o755}])
archive("file_as_parent", [{"name": "a", "data": b"1"}, {"name": "a/b", "data": b"2"}])
archive("bad_extra", [{"name": "f", "data": b"x", "extra": tw_extra(b"{}", declared=40)}])
archive("bad_tw_json", [{"name": "f", "data": b"x", "extra": tw_extra(b"not json")}])
archive("tw_metadata", [{"name": "f", "data": b"hello",
                         "extra": struct.pack("<HH", 0x7875, 3) + b"\x01\x00\x00" +
                         tw_extra(b'{"mode":384,"modified":"2020-01-02T03:04:05Z"}')}])
archive("implicit", [{"name": "x/y/z.txt", "data": b"deep", "mode": 0}])
archive("sized", [{"name": "f", "data": b"12345"}])
archive("empty_name", [{"name": "", "data": b"x"}])
archive("control", [{"name": "../new\nline\u2028", "data": b"x"}])

# An entry that yields more bytes than its directory record declares: stored data of ten bytes
# whose uncompressed size says three.
with zipfile.ZipFile(f"{out}/longer.zip", "w", zipfile.ZIP_STORED) as z:
    z.writestr(zipfile.ZipInfo("f", date_time=(2024, 5, 6, 7, 8, 10)), b"0123456789")
data = bytearray(open(f"{out}/longer.zip", "rb").read())
local = data.find(b"PK\x03\x04")
struct.pack_into("<I", data, local + 22, 3)
central = data.find(b"PK\x01\x02")
struct.pack_into("<I", data, central + 24, 3)
open(f"{out}/longer.zip", "wb").write(bytes(data))
