#include "stream-tools/internal/filetransfer/tar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/metadata.h"
#include "stream-tools/internal/filetransfer/test_support.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

struct TestEntry {
  TarHeader header;
  std::string data;
};

std::string WriteStream(const std::vector<TestEntry>& entries) {
  base::StringWriter out;
  TarWriter writer(out);
  for (const TestEntry& e : entries) {
    EXPECT_TRUE(writer.WriteHeader(e.header)) << e.header.name;
    EXPECT_TRUE(writer.Write(base::AsBytes(e.data)));
  }
  EXPECT_TRUE(writer.Close());
  return out.Text();
}

struct ReadEntry {
  TarHeader header;
  std::string data;
};

// Reads a whole stream; the error, if any, of the first failing step.
base::Result<std::vector<ReadEntry>> ReadStream(std::string_view stream, size_t chunk = 700,
                                                size_t* consumed = nullptr) {
  base::SpanReader in(base::AsBytes(stream), chunk);
  TarReader reader(in);
  std::vector<ReadEntry> out;
  while (true) {
    TW_ASSIGN_OR_RETURN(std::optional<TarHeader> header, reader.Next());
    if (!header) break;
    ReadEntry entry{*header, ""};
    uint8_t buf[333];
    while (true) {
      base::IoResult r = reader.Read(buf);
      entry.data.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(r.count));
      if (r.err) {
        if (base::Is(*r.err, base::ErrEOF)) break;
        return base::Fail(*r.err);
      }
    }
    out.push_back(std::move(entry));
  }
  if (consumed != nullptr) *consumed = in.consumed();
  return out;
}

std::string Shell(const std::string& command) {
  static int calls = 0;
  const std::string stem = ::testing::TempDir() + "/filetransfer-shell-" +
                           std::to_string(::getpid()) + "-" + std::to_string(++calls);
  const std::string out_file = stem + ".out";
  const std::string err_file = stem + ".err";
  const int status = std::system((command + " >" + out_file + " 2>" + err_file).c_str());
  std::ifstream in(out_file), err(err_file);
  std::stringstream text, err_text;
  text << in.rdbuf();
  err_text << err.rdbuf();
  EXPECT_EQ(status, 0) << command << "\n" << err_text.str();
  std::remove(out_file.c_str());
  std::remove(err_file.c_str());
  return text.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TestEntry Entry(std::string name, char type, int64_t mode, std::string data, Time modified) {
  TestEntry e;
  e.header.name = std::move(name);
  e.header.type = type;
  e.header.mode = mode;
  e.header.size = type == TarHeader::kTypeDirectory ? 0 : static_cast<int64_t>(data.size());
  e.header.modified = modified;
  e.data = std::move(data);
  Metadata metadata;
  metadata.modified = modified;
  metadata.mode = static_cast<uint32_t>(mode);
  metadata.accessed = Time{kMarch - 100, 0, 0};
  encodeMetadata(e.header, metadata);
  return e;
}

const std::string kLongElement(130, 'l');

std::vector<TestEntry> SampleEntries() {
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  return {
      Entry("payload", TarHeader::kTypeDirectory, 0755, "", Time{kMarch, 250000000, 0}),
      Entry("payload/a.txt", TarHeader::kTypeRegular, 0640, "hello\n", Time{kMarch + 1, 0, 0}),
      Entry("payload/Grüße.bin", TarHeader::kTypeRegular, 0600, big, Time{kMarch + 2, 5, 0}),
      Entry("payload/" + kLongElement, TarHeader::kTypeRegular, 0644, "", Time{kMarch + 3, 0, 0}),
  };
}

TEST(TarWriterTest, PythonTarfileReadsNamesSizesModesTimesAndMetadata) {
  sharefs::TempTree tree;
  const std::vector<TestEntry> entries = SampleEntries();
  WriteFile(tree.Path("s.tar"), WriteStream(entries));
  WriteFile(tree.Path("read.py"), R"(
import sys, tarfile, hashlib
with tarfile.open(sys.argv[1], "r:") as t:
    for m in t:
        data = t.extractfile(m).read() if m.isfile() else b""
        print(repr((m.name, m.type.decode(), m.size, oct(m.mode), m.pax_headers.get("mtime", repr(m.mtime)),
                    m.pax_headers.get("atime"), m.pax_headers.get("TW.metadata"),
                    hashlib.sha256(data).hexdigest())))
)");
  const std::string out =
      Shell("/usr/bin/python3 " + tree.Path("read.py") + " " + tree.Path("s.tar"));
  std::vector<std::string> lines;
  std::stringstream split(out);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), entries.size()) << out;
  auto py_sha = [](const std::string& data) {
    return Shell(
        "/usr/bin/python3 -c \"import hashlib,sys;"
        "print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest(),end='')\" " +
        data);
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const TarHeader& h = entries[i].header;
    const std::string data_file = tree.Path("data" + std::to_string(i));
    WriteFile(data_file, entries[i].data);
    std::ostringstream mode;
    mode << "0o" << std::oct << h.mode;
    EXPECT_THAT(lines[i],
                ::testing::HasSubstr("('" + h.name + "', '" + std::string(1, h.type) + "', " +
                                     std::to_string(h.size) + ", '" + mode.str() + "'"));
    EXPECT_THAT(lines[i], ::testing::HasSubstr("'" + h.pax.at("TW.metadata") + "'"));
    EXPECT_THAT(lines[i], ::testing::HasSubstr("'" + std::to_string(kMarch - 100) + "'"));
    EXPECT_THAT(lines[i], ::testing::HasSubstr(py_sha(data_file)));
  }
  EXPECT_THAT(lines[0], ::testing::HasSubstr("'1709287200.25'"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("'1709287202.000000005'"));
}

TEST(TarWriterTest, GnuTarAndBsdtarExtractTheStream) {
  for (const std::string tool : {"/usr/bin/tar", "/usr/bin/bsdtar"}) {
    sharefs::TempTree tree;
    const std::vector<TestEntry> entries = SampleEntries();
    WriteFile(tree.Path("s.tar"), WriteStream(entries));
    tree.Mkdir("out");
    Shell(tool + " -xpf " + tree.Path("s.tar") + " -C " + tree.Path("out"));
    for (const TestEntry& e : entries) {
      const struct stat st = tree.Lstat("out/" + e.header.name);
      EXPECT_EQ(st.st_mode & 07777, e.header.mode) << tool << " " << e.header.name;
      EXPECT_EQ(st.st_mtim.tv_sec, e.header.modified.seconds) << tool << " " << e.header.name;
      if (e.header.type == TarHeader::kTypeRegular) {
        EXPECT_EQ(tree.Read("out/" + e.header.name), e.data) << tool << " " << e.header.name;
      }
    }
    EXPECT_EQ(tree.Lstat("out/payload").st_mtim.tv_nsec, 250000000) << tool;
    // Both list exactly the entries written: no extended header shows as an entry of its own.
    const std::string list = Shell(tool + " -tf " + tree.Path("s.tar"));
    EXPECT_EQ(list, "payload\npayload/a.txt\npayload/Grüße.bin\npayload/" + kLongElement + "\n")
        << tool;
  }
}

TEST(TarReaderTest, ReadsOwnStreamsBack) {
  const std::vector<TestEntry> entries = SampleEntries();
  const std::string stream = WriteStream(entries);
  ASSERT_EQ(stream.size() % kTarBlock, 0u);
  for (size_t chunk : {size_t{1}, size_t{511}, size_t{100000}}) {
    auto read = ReadStream(stream, chunk);
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_EQ(read->size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const TarHeader& want = entries[i].header;
      const TarHeader& got = (*read)[i].header;
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.type, want.type);
      EXPECT_EQ(got.size, want.size);
      EXPECT_EQ(got.mode, want.mode);
      EXPECT_EQ(got.modified.seconds, want.modified.seconds);
      EXPECT_EQ(got.modified.nanoseconds, want.modified.nanoseconds);
      EXPECT_EQ(got.accessed.seconds, kMarch - 100);
      EXPECT_EQ(got.pax, want.pax);
      EXPECT_EQ((*read)[i].data, entries[i].data);
    }
  }
}

TEST(TarReaderTest, ReadsStreamsOfOtherWriters) {
  sharefs::TempTree tree;
  const std::string long_name = std::string(120, 'n') + "/" + std::string(60, 'm');
  tree.MkdirAll("src/payload/" + std::string(120, 'n'));
  tree.Write("src/payload/f.txt", "data of f", 0640);
  tree.Write("src/payload/" + long_name, "long", 0600);
  WriteFile(tree.Path("make.py"), R"(
import sys, tarfile, io
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo("payload"); i.type = tarfile.DIRTYPE; i.mode = 0o755; i.mtime = 1709287200.5
    i.pax_headers = {"TW.metadata": '{"mode":493,"hidden":true}'}
    t.addfile(i)
    data = b"x" * 1000
    i = tarfile.TarInfo("payload/" + "é" * 80); i.size = len(data); i.mode = 0o600; i.mtime = 7
    t.addfile(i, io.BytesIO(data))
)");
  Shell("/usr/bin/python3 " + tree.Path("make.py") + " " + tree.Path("py.tar"));
  auto py = ReadStream(ReadFile(tree.Path("py.tar")));
  ASSERT_TRUE(py) << py.error().Message();
  ASSERT_EQ(py->size(), 2u);
  // tarfile marks folders with a trailing slash; the receiver refuses such names.
  EXPECT_EQ((*py)[0].header.name, "payload/");
  EXPECT_EQ((*py)[0].header.modified.nanoseconds, 500000000);
  Metadata m = decodeMetadata((*py)[0].header);
  EXPECT_EQ(m.mode, 493u);
  EXPECT_TRUE(m.hidden);
  std::string accented;
  for (int i = 0; i < 80; ++i) accented += "é";
  EXPECT_EQ((*py)[1].header.name, "payload/" + accented);
  EXPECT_EQ((*py)[1].data, std::string(1000, 'x'));
  EXPECT_EQ((*py)[1].header.modified.seconds, 7);

  // GNU tar's own format carries long names as entries of their own; bsdtar's PAX as records.
  for (const std::string command :
       {"/usr/bin/tar --format=gnu -cf ", "/usr/bin/tar --format=pax -cf ",
        "/usr/bin/bsdtar --format=pax -cf "}) {
    Shell("cd " + tree.Path("src") + " && " + command + tree.Path("o.tar") + " payload");
    auto read = ReadStream(ReadFile(tree.Path("o.tar")));
    ASSERT_TRUE(read) << command << read.error().Message();
    std::map<std::string, std::string> files;
    for (const ReadEntry& e : *read) {
      if (e.header.type == TarHeader::kTypeRegular) files[e.header.name] = e.data;
    }
    EXPECT_EQ(files["payload/f.txt"], "data of f") << command;
    EXPECT_EQ(files["payload/" + long_name], "long") << command;
  }
}

TEST(TarReaderTest, SizesBeyondOctalFieldsTravelAsRecords) {
  TarHeader header;
  header.name = "payload";
  header.size = int64_t{1} << 40;
  header.modified = Time{kMarch, 0, 0};
  base::StringWriter out;
  TarWriter writer(out);
  ASSERT_TRUE(writer.WriteHeader(header));
  base::SpanReader in(base::AsBytes(out.Text()));
  TarReader reader(in);
  auto next = reader.Next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->size, int64_t{1} << 40);
  uint8_t buf[16];
  base::IoResult r = reader.Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(*r.err, base::ErrUnexpectedEOF));
}

TEST(TarReaderTest, TruncationAndDamage) {
  const std::string stream = WriteStream(SampleEntries());
  const std::string without_end = stream.substr(0, stream.size() - 2 * kTarBlock);
  struct Case {
    const char* what;
    std::string stream;
    const base::Error* want;
  };
  std::string bad_checksum = stream;
  bad_checksum[kTarBlock * 0 + 10] ^= 1;
  std::string bad_second_zero =
      without_end + std::string(kTarBlock, '\0') + "x" + std::string(kTarBlock - 1, '\0');
  const Case cases[] = {
      {"cut inside a header", stream.substr(0, 700), &base::ErrUnexpectedEOF},
      {"cut inside data", stream.substr(0, stream.size() - 3 * kTarBlock - 100),
       &base::ErrUnexpectedEOF},
      {"no end marker", without_end, &base::ErrUnexpectedEOF},
      {"half an end marker", without_end + std::string(kTarBlock, '\0'), &base::ErrUnexpectedEOF},
      {"empty stream", "", &base::ErrUnexpectedEOF},
      {"bad checksum", bad_checksum, &ErrTarHeader},
      {"data after one zero block", bad_second_zero, &ErrTarHeader},
  };
  for (const Case& c : cases) {
    auto read = ReadStream(c.stream);
    ASSERT_FALSE(read) << c.what;
    EXPECT_TRUE(base::Is(read.error(), *c.want)) << c.what << ": " << read.error().Message();
  }
}

TEST(TarReaderTest, NothingIsReadAfterTheEndMarker) {
  const std::string stream = WriteStream(SampleEntries());
  size_t consumed = 0;
  auto read = ReadStream(stream + std::string(5000, 'z'), 100000, &consumed);
  ASSERT_TRUE(read);
  EXPECT_EQ(consumed, stream.size());
}

}  // namespace
}  // namespace filetransfer
