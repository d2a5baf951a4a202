/*
 * Two kinds of test share one fixture. Some call the storage helpers directly on files in a
 * scratch directory; the others call a tool through the bridge and examine the answer, the calls
 * the fake service recorded and the files left on disk. The fake target answers from maps that a
 * test fills beforehand, so stated metadata, real bytes and local paths can be made to disagree.
 * Recorded calls accumulate within a test, which is why several tests compare counts from before
 * and after.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifact_store.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_fixture.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_test_util.h"
#include "companion-e2ee/cmd/tw-link/scratch_dir_test_util.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;

// The map is copied into the returned function, so the lookup stays valid after the argument is
// gone. A name that is not listed reads as unset, which keeps the real environment out of the
// test.
EnvironmentLookup Env(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

using jsonrecord::Tree;

// A target holding artifacts and files: `artifact_stat` and `artifact_read` from `artifacts`,
// `companion_transfer_download` writing the named file into the session's receive store.
class McpArtifactTarget : public McpFixture {
 protected:
  // Bytes and metadata are set separately, so a test can state a size or digest that the bytes do
  // not have.
  struct Artifact {
    std::string bytes;
    std::string metadata;  // the stat result as the target words it
    int64_t short_by = 0;  // bytes missing from the last block
  };

  void SetUp() override {
    McpFixture::SetUp();
    Offer({Op("artifact_read"), Op("companion_transfer_download", "write"),
           Op("companion_desktop_capture", "observation"), Op("companion_exec_run", "write"),
           Op("mobile_transfer_download_from_target", "write")});
    // The handler reads the maps at the time of each call, so a test may change artifacts_, files_
    // or next_result_ between two tool calls.
    service_->SetAnswer(
        [this](const base::Context&, const linkapi::Call& call) { return Serve(call); });
  }

  // extra is raw JSON text for further members. It is inserted before the closing brace, so it
  // must be given without a leading comma.
  static std::string Metadata(std::string ref, const std::string& bytes, std::string media,
                              std::string extra = "") {
    Tree m = Tree::object();
    m["artifact_ref"] = ref;
    m["media_type"] = media;
    m["size"] = bytes.size();
    m["sha256"] = Sha256Hex(bytes);
    std::string text = m.dump();
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    return text;
  }

  linkapi::Result Serve(const linkapi::Call& call) {
    const Tree args = call.arguments.text.empty() ? Tree::object() : J(call.arguments.text);
    if (call.operation == "artifact_stat") {
      auto it = artifacts_.find(args["artifact_ref"].get<std::string>());
      if (it == artifacts_.end()) return linkapi::Failed(call.request_id, linkapi::kResultInvalid);
      return FakeCanonicalService::Completed(call, it->second.metadata);
    }
    // A read without an offset is not a block read and falls through to the general answer at the
    // end.
    if (call.operation == "artifact_read" && args.contains("offset")) {
      auto it = artifacts_.find(args["artifact_ref"].get<std::string>());
      if (it == artifacts_.end()) return linkapi::Failed(call.request_id, linkapi::kResultInvalid);
      const int64_t offset = args["offset"], length = args["length"];
      std::string data = it->second.bytes.substr(offset, length);
      // Only the block that reaches the end of the artifact is shortened. The chunk still states
      // the full length, so its binding is accepted and only the size of the decoded data gives it
      // away.
      if (offset + length == static_cast<int64_t>(it->second.bytes.size())) {
        data.resize(data.size() - it->second.short_by);
      }
      Tree chunk = Tree::object();
      chunk["artifact_ref"] = args["artifact_ref"];
      chunk["offset"] = offset;
      chunk["length"] = length;
      chunk["data_base64"] = base::Base64Encode(base::AsBytes(data));
      return FakeCanonicalService::Completed(call, chunk.dump());
    }
    if (call.operation == "companion_transfer_download") {
      auto it = files_.find(args["path"].get<std::string>());
      if (it == files_.end()) return linkapi::Failed(call.request_id, linkapi::kResultInvalid);
      return FakeCanonicalService::Completed(call, it->second);
    }
    // next_result_ is not cleared after use: it answers each later call of other operations until
    // a test replaces it.
    if (!next_result_.empty()) return FakeCanonicalService::Completed(call, next_result_);
    return FakeCanonicalService::Completed(call);
  }

  // A download of `target_path` that the product session put at `local` (inside the store unless
  // a test says otherwise).
  std::string Download(const std::string& target_path, const std::string& bytes,
                       std::string local = "") {
    // With a local path given, nothing is written, and the test must have created whatever lies
    // there. The default name uses the number of files registered so far, so the first is
    // store/recv-0.
    if (local.empty()) local = WriteFile("store/recv-" + std::to_string(files_.size()), bytes);
    Tree r = Tree::object();
    r["transfer_ref"] = "t-" + std::to_string(files_.size());
    r["state"] = "verified";
    r["local_path"] = local;
    r["size"] = bytes.size();
    r["sha256"] = Sha256Hex(bytes);
    r["direction"] = "download";
    // Registering the same target path again replaces the earlier answer.
    files_[target_path] = r.dump();
    return local;
  }

  // Returns the argument texts in the order the service saw the calls.
  std::vector<std::string> CallsOf(std::string_view operation) {
    std::vector<std::string> out;
    for (const auto& seen : service_->Calls()) {
      if (seen.call.operation == operation) out.push_back(seen.call.arguments.text);
    }
    return out;
  }
  // The error code makes a directory that does not exist yet read as empty instead of throwing.
  std::vector<std::string> ArtifactFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ArtifactDir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  // The values start 7, 138, 13 and repeat after 256 bytes, because 131 is odd. They include zero
  // and bytes above 127, so handling the data as text would show. A shorter run is always the
  // beginning of a longer one, which FailedBlocksLeaveNoFile relies on.
  static std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
  }

  std::map<std::string, Artifact> artifacts_;
  std::map<std::string, std::string> files_;
  std::string next_result_;
};

class McpArtifactsTest : public McpArtifactTarget {};

TEST_F(McpArtifactsTest, DirectoryFollowsTheCacheRules) {
  base::Result<std::string> xdg = mcpArtifactDirectoryFrom(Env({{"XDG_CACHE_HOME", dir_ + "/x"}}));
  ASSERT_TRUE(xdg) << xdg.error().Message();
  EXPECT_EQ(*xdg, dir_ + "/x/TarnwickLink/mcp-artifacts");
  // Both directory levels that the helper creates must be private to the user, not just the last
  // one.
  EXPECT_EQ(Mode(*xdg), 0700u);
  EXPECT_EQ(Mode(dir_ + "/x/TarnwickLink"), 0700u);

  // A relative XDG_CACHE_HOME is ignored as if it were unset, and the directory under HOME is
  // used.
  base::Result<std::string> home =
      mcpArtifactDirectoryFrom(Env({{"XDG_CACHE_HOME", "relative"}, {"HOME", dir_ + "/h"}}));
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, dir_ + "/h/.cache/TarnwickLink/mcp-artifacts");

  // TMPDIR is no substitute: without a cache home or HOME there is no directory at all.
  base::Result<std::string> none = mcpArtifactDirectoryFrom(Env({{"TMPDIR", dir_}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "local cache directory unavailable");

  fs::create_directories(dir_ + "/l/TarnwickLink");
  fs::create_directories(dir_ + "/elsewhere");
  // The final directory is a symbolic link to an existing one. Following it would place artifacts
  // elsewhere, so it is rejected rather than used.
  fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/l/TarnwickLink/mcp-artifacts");
  base::Result<std::string> linked =
      mcpArtifactDirectoryFrom(Env({{"XDG_CACHE_HOME", dir_ + "/l"}}));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "local artifact directory rejected");

  // A regular file stands where the cache root should be, so no directory can be made below it.
  // The message differs from that of the rejected link above.
  WriteFile("blocked", "x");
  base::Result<std::string> blocked =
      mcpArtifactDirectoryFrom(Env({{"XDG_CACHE_HOME", dir_ + "/blocked"}}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "local artifact directory unavailable");
}

TEST_F(McpArtifactsTest, FileUrisMatchPythonQuote) {
  // The second path has a percent sign that must itself be escaped and characters of several UTF-8
  // bytes. The last has control bytes and 0xff, which is not valid UTF-8; its length of 8 is five
  // characters of "/ctl/" and three single bytes.
  const std::vector<std::string> paths = {
      "/tmp/plain-file_1.~txt",
      "/home/a b/ä€/x?y#z%25",
      "/k/$&+,:;=@!*'()[]\"<>\\`{|}^",
      std::string("/ctl/\x01\x7f\xff", 8),
  };
  // The expected values come from Python's own quoting and not from a table kept here, so the two
  // can only agree by following the same rules.
  const std::vector<std::string> quoted = PythonQuote(paths);
  ASSERT_EQ(quoted.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(mcpFileURI(paths[i]), "file://" + quoted[i]) << paths[i];
  }
}

TEST_F(McpArtifactsTest, PartFileActivatesWithoutReplacing) {
  {
    base::Result<mcpPartFile> part = mcpPartFile::Create(Path("a.bin"));
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->Write(base::AsBytes("hello")));
    ASSERT_TRUE(part->Activate());
  }
  EXPECT_EQ(Contents(Path("a.bin")), "hello");
  EXPECT_EQ(Mode(Path("a.bin")), 0600u);
  EXPECT_FALSE(fs::exists(Path("a.bin.part")));

  {
    // Leaving the scope without Activate has to remove the part file and must not create the final
    // one.
    base::Result<mcpPartFile> dropped = mcpPartFile::Create(Path("b.bin"));
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->Write(base::AsBytes("x")));
  }
  EXPECT_FALSE(fs::exists(Path("b.bin.part")));
  EXPECT_FALSE(fs::exists(Path("b.bin")));

  // The clash shows only at Activate: creating a part beside an existing final file is allowed.
  base::Result<mcpPartFile> clash = mcpPartFile::Create(Path("a.bin"));
  ASSERT_TRUE(clash);
  ASSERT_TRUE(clash->Write(base::AsBytes("other")));
  base::Status activated = clash->Activate();
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().Message(), "local artifact activation failed");
  EXPECT_EQ(Contents(Path("a.bin")), "hello");
  // The clash object is still in scope here, so the failed Activate itself has removed the part
  // file.
  EXPECT_FALSE(fs::exists(Path("a.bin.part")));

  // A part file left from elsewhere is neither reused nor overwritten; Create fails instead.
  WriteFile("c.bin.part", "stale");
  base::Result<mcpPartFile> taken = mcpPartFile::Create(Path("c.bin"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "local artifact file unavailable");
}

TEST_F(McpArtifactsTest, ReceivedFileOnlyInsideAStoreAsARegularFile) {
  fs::create_directories(Path("store/in"));
  WriteFile("store/in/f", "12345");
  WriteFile("outside", "12345");
  fs::create_symlink(Path("outside"), Path("store/in/link"));
  // The link inside the store leads back out to its parent, so store/up/outside names an existing
  // file of the right size. It must be refused because of the linked directory on the way.
  fs::create_directory_symlink(Path("."), Path("store/up"));
  ASSERT_EQ(mkfifo(Path("store/in/fifo").c_str(), 0600), 0);
  const std::vector<std::string> roots = {Path("store")};

  // The file store/in/f holds 5 bytes, so the sizes 4 and 6 test both sides of the exact match.
  // The path with ".." resolves to that same file and is refused all the same, as is a path that
  // is not absolute.
  struct Case {
    std::string path;
    int64_t size;
    bool usable;
  } cases[] = {
      {Path("store/in/f"), 5, true},
      {Path("store/in/f"), 4, false},
      {Path("store/in/f"), 6, false},
      {Path("outside"), 5, false},
      {Path("store/in/link"), 5, false},
      {Path("store/up/outside"), 5, false},
      {Path("store/in/../in/f"), 5, false},
      {Path("store/in/fifo"), 0, false},  // would hang a blocking open
      {Path("store/in"), 0, false},
      {"store/in/f", 5, false},
  };
  for (const Case& c : cases) {
    base::Result<base::UniqueFd> fd = openReceivedFile(c.path, roots, c.size);
    EXPECT_EQ(fd.has_value(), c.usable) << c.path;
  }
  // An empty list of roots permits nothing; it does not mean that any place will do.
  EXPECT_FALSE(openReceivedFile(Path("store/in/f"), {}, 5));
}

TEST_F(McpArtifactsTest, VerifiedFileMovesWithoutReplacing) {
  const std::string digest = Sha256Hex("payload");
  WriteFile("src", "payload");
  WriteFile("taken", "keep");
  // The digest and the size of 7 are right, so the existing target is the only reason to refuse.
  // The source must survive the refusal.
  ASSERT_FALSE(moveVerifiedFile(Path("src"), Path("taken"), 7, digest));
  EXPECT_EQ(Contents(Path("taken")), "keep");
  EXPECT_TRUE(fs::exists(Path("src")));

  ASSERT_TRUE(moveVerifiedFile(Path("src"), Path("dst"), 7, digest));
  EXPECT_EQ(Contents(Path("dst")), "payload");
  EXPECT_FALSE(fs::exists(Path("src")));
}

TEST_F(McpArtifactsTest, MoveAcrossFileSystemsCopiesAndVerifies) {
  struct stat here {
  }, shm{};
  // Different device numbers are what make a plain rename impossible. Where both directories lie
  // on one file system the copying path would not be exercised, so the test is skipped.
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
  char pattern[] = "/dev/shm/twlinkmcp-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string other = pattern;
  std::ofstream(other + "/src", std::ios::binary) << "payload";
  std::ofstream(other + "/bad", std::ios::binary) << "payload";

  // The wrong digest belongs to text of the same length, so only the hash can tell them apart.
  // Neither the target nor its part file may remain.
  EXPECT_FALSE(moveVerifiedFile(other + "/bad", Path("bad"), 7, Sha256Hex("payloaX")));
  EXPECT_FALSE(fs::exists(Path("bad")));
  EXPECT_FALSE(fs::exists(Path("bad.part")));

  ASSERT_TRUE(moveVerifiedFile(other + "/src", Path("dst"), 7, Sha256Hex("payload")));
  EXPECT_EQ(Contents(Path("dst")), "payload");
  EXPECT_EQ(Mode(Path("dst")), 0600u);
  // A copy that succeeded still has to act as a move, so the source is gone.
  EXPECT_FALSE(fs::exists(other + "/src"));
  fs::remove_all(other);
}

}  // namespace
}  // namespace twlink

namespace twlink {
namespace {

using jsonrecord::Tree;

TEST_F(McpArtifactsTest, WholeArtifactIsReadInBlocksAndVerified) {
  // The sizes sit on either side of the block limit: 262144 needs one read, 262145 a second read
  // of one byte. The PNG case also states its digest in upper case, which must be accepted. GIF
  // gets the general extension and no inline image, while WebP gets both its own extension and the
  // image.
  struct Case {
    size_t size;
    const char* media;
    const char* extension;
    bool upper_digest;
    std::vector<int64_t> lengths;
    bool image;
  } cases[] = {
      {262144, "application/x-thing", ".bin", false, {262144}, false},
      {262145, "image/png", ".png", true, {262144, 1}, true},
      {10, "text/plain", ".txt", false, {10}, false},
      {11, "image/gif", ".bin", false, {11}, false},
      {12, "image/webp", ".webp", false, {12}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string ref = "art-" + std::to_string(n++);
    const std::string bytes = Bytes(c.size);
    std::string metadata = Metadata(ref, bytes, c.media);
    if (c.upper_digest) {
      const std::string lower = Sha256Hex(bytes);
      std::string upper = lower;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
      metadata.replace(metadata.find(lower), lower.size(), upper);
    }
    artifacts_[ref] = {bytes, metadata};
    // Reads from earlier cases stay in the record, so each case looks only at those after this
    // count.
    const size_t before = CallsOf("artifact_read").size();
    const Tree answer = CallTool("artifact_read", R"({"artifact_ref":")" + ref + "\"}");
    const Tree& result = answer["result"];
    ASSERT_EQ(result["isError"], false) << c.size << answer.dump();

    const std::vector<std::string> reads = CallsOf("artifact_read");
    ASSERT_EQ(reads.size() - before, c.lengths.size()) << c.size;
    int64_t offset = 0;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      const Tree read = J(reads[before + i]);
      EXPECT_EQ(read["offset"], offset);
      EXPECT_EQ(read["length"], c.lengths[i]);
      offset += c.lengths[i];
    }
    const Tree& summary = result["structuredContent"];
    const std::string path = summary["local_path"];
    EXPECT_TRUE(path.starts_with(ArtifactDir() + "/artifact-")) << path;
    EXPECT_TRUE(path.ends_with(c.extension)) << path;
    EXPECT_EQ(Contents(path), bytes);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(summary["state"], "verified");
    EXPECT_EQ(summary["size"], c.size);
    EXPECT_EQ(summary["uri"], mcpFileURI(path));
    // The text item and the structured content have to carry the same record, for clients that
    // read only one of them.
    EXPECT_EQ(S(J(result["content"][0]["text"].get<std::string>())), S(summary));

    // Text and link are always expected; the third item is the inline image.
    ASSERT_EQ(result["content"].size(), c.image ? 3u : 2u) << c.media;
    const Tree& link = result["content"][1];
    const Tree expected_link = {
        {"type", "resource_link"},
        {"description", "Verified Tarnwick artifact stored locally outside the model context."},
        {"uri", mcpFileURI(path)},
        {"name", path.substr(path.rfind('/') + 1)},
        {"mimeType", c.media},
        {"size", c.size}};
    EXPECT_EQ(S(link), S(expected_link));
    if (c.image) {
      EXPECT_EQ(result["content"][2]["type"], "image");
      EXPECT_EQ(result["content"][2]["mimeType"], c.media);
      EXPECT_EQ(result["content"][2]["data"], base::Base64Encode(base::AsBytes(bytes)));
    }
  }
  for (const std::string& name : ArtifactFiles()) EXPECT_FALSE(name.ends_with(".part")) << name;
  // With no download path in the metadata, only stat and block reads are sent. None of them has
  // the download timeout or an idempotency key.
  for (const auto& seen : service_->Calls()) {
    EXPECT_TRUE(seen.call.request_id.starts_with("mcp-artifact-"));
    EXPECT_TRUE(seen.call.idempotency_key.empty());
    EXPECT_FALSE(seen.bounded);
  }
}

TEST_F(McpArtifactsTest, MetadataChecksAndCandidates) {
  const std::string bytes = Bytes(5);
  const std::string good = Metadata("a", bytes, "text/plain");
  const std::string digest = Sha256Hex(bytes);
  // The rejected cases cover an empty artifact, a size one above the maximum of 33554432, a digest
  // of 63 characters, an empty media type, and a reference other than the one asked for. Further
  // cases show the search through candidates: a valid record under "result" is found behind an
  // outer one for another artifact, and the member name may be in capitals.
  struct Case {
    std::string metadata;
    bool accepted;
  } cases[] = {
      {Metadata("a", "", "text/plain"), false},
      {R"({"artifact_ref":"a","media_type":"text/plain","size":33554433,"sha256":")" + digest +
           "\"}",
       false},
      {R"({"artifact_ref":"a","media_type":"text/plain","size":5,"sha256":")" + digest.substr(1) +
           "\"}",
       false},
      {R"({"artifact_ref":"a","media_type":"","size":5,"sha256":")" + digest + "\"}", false},
      {Metadata("other", bytes, "text/plain"), false},
      {R"({"artifact_ref":"other","media_type":"x","size":1,"sha256":")" + digest +
           R"(","result":)" + good + "}",
       true},
      {R"({"RESULT":)" + good + "}", true},
      {R"({"result":null})", false},
      {good, true},
  };
  for (const Case& c : cases) {
    // The bytes stay the same in each case, so an accepted record also passes the block read that
    // follows.
    artifacts_["a"] = {bytes, c.metadata};
    const Tree result = CallTool("artifact_read", R"({"artifact_ref":"a"})")["result"];
    EXPECT_EQ(result["isError"], !c.accepted) << c.metadata;
    if (!c.accepted) {
      EXPECT_EQ(S(result), S(J(R"({"isError":true,"content":[{"type":"text",
          "text":"Artifact materialization failed: artifact metadata rejected"}]})")));
    }
  }
}

TEST_F(McpArtifactsTest, FailedBlocksLeaveNoFile) {
  const std::string bytes = Bytes(300000);
  // At 300000 bytes there are two blocks. The first case shortens the second block by one byte.
  // The second case serves complete blocks but states the digest of data that differs only in its
  // last byte, so the failure shows only after everything was written.
  struct Case {
    Artifact artifact;
    const char* text;
  } cases[] = {
      {{bytes, Metadata("a", bytes, "image/png"), 1}, "artifact block data rejected"},
      {{bytes, Metadata("a", Bytes(299999) + "x", "image/png")}, "artifact integrity check failed"},
  };
  for (const Case& c : cases) {
    artifacts_["a"] = c.artifact;
    const Tree result = CallTool("artifact_read", R"({"artifact_ref":"a"})")["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"],
              std::string("Artifact materialization failed: ") + c.text);
    EXPECT_FALSE(result.contains("structuredContent"));
    // One block at least had been written in both cases, so an empty directory shows that the part
    // file was dropped.
    EXPECT_TRUE(ArtifactFiles().empty());
  }
}

TEST_F(McpArtifactsTest, BulkDownloadIsMovedIntoTheArtifactDirectory) {
  const std::string bytes = Bytes(1000);
  artifacts_["a"] = {bytes, Metadata("a", bytes, "image/jpeg", R"("download_path":"/t/a.jpg")")};
  const std::string received = Download("/t/a.jpg", bytes);
  const Tree result = CallTool("artifact_read", R"({"artifact_ref":"a"})")["result"];
  ASSERT_EQ(result["isError"], false) << result.dump();
  // The bulk route succeeded, so no block may have been fetched in addition.
  EXPECT_TRUE(CallsOf("artifact_read").empty());
  const std::string path = result["structuredContent"]["local_path"];
  EXPECT_EQ(path.rfind(ArtifactDir() + "/", 0), 0u) << path;
  EXPECT_EQ(Contents(path), bytes);
  // The received file was moved and not copied.
  EXPECT_FALSE(std::filesystem::exists(received));
  EXPECT_EQ(result["content"][2]["type"], "image");

  const std::vector<std::string> downloads = CallsOf("companion_transfer_download");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0], R"({"path":"/t/a.jpg"})");
  const auto calls = service_->Calls();
  ASSERT_GE(calls.size(), 2u);
  // The stat call comes first, so the download is the second call recorded.
  const auto& seen = calls[1];
  EXPECT_TRUE(seen.bounded);
  EXPECT_TRUE(seen.call.request_id.starts_with("mcp-artifact-"));
  // The key is worked out again from the recorded request ID in its quoted JSON form and the exact
  // argument text.
  EXPECT_EQ(seen.call.idempotency_key,
            mcpIdempotencyKey("link-session-1", "\"" + seen.call.request_id + "\"",
                              "companion_transfer_download", downloads[0]));
}

TEST_F(McpArtifactsTest, RemoteNamedLocalPathOutsideTheStoreIsNotUsed) {
  const std::string bytes = Bytes(1000);
  artifacts_["a"] = {bytes, Metadata("a", bytes, "text/plain", R"("download_path":"/t/a")")};
  // This file has the right bytes, size and digest, so its place outside the receive store is the
  // only reason to refuse it.
  const std::string secret = WriteFile("secret", bytes);
  Download("/t/a", bytes, secret);
  const Tree result = CallTool("artifact_read", R"({"artifact_ref":"a"})")["result"];
  ASSERT_EQ(result["isError"], false);
  EXPECT_EQ(CallsOf("artifact_read").size(), 1u);  // read in blocks instead
  EXPECT_NE(result["structuredContent"]["local_path"], secret);
  // The refused file must still be where it was, neither moved nor deleted.
  EXPECT_EQ(Contents(secret), bytes);
}

// A download that is not the artifact (another digest) is dropped again, and the blocks read.
TEST_F(McpArtifactsTest, BulkDownloadOfOtherBytesIsNotKept) {
  const std::string bytes = Bytes(1000);
  artifacts_["a"] = {bytes, Metadata("a", bytes, "text/plain", R"("download_path":"/t/a")")};
  // The size is the artifact's and the digest in the download result fits these bytes, so adoption
  // succeeds. Only the comparison with the artifact's own digest fails.
  Download("/t/a", std::string(1000, 'x'));
  const Tree result = CallTool("artifact_read", R"({"artifact_ref":"a"})")["result"];
  ASSERT_EQ(result["isError"], false);
  EXPECT_EQ(CallsOf("artifact_read").size(), 1u);
  const std::string path = result["structuredContent"]["local_path"];
  EXPECT_EQ(Contents(path), bytes);
  // The adopted file had already reached this directory, so finding only the block-read file shows
  // that it was deleted again.
  EXPECT_EQ(ArtifactFiles(), std::vector<std::string>{path.substr(path.rfind('/') + 1)});
}

TEST_F(McpArtifactsTest, CompanionDownloadGetsALinkOnlyForAStoredRegularFile) {
  const std::string bytes = "downloaded";
  const std::string received = Download("/t/ok", bytes);
  const Tree ok = CallTool("companion_transfer_download", R"({"path":"/t/ok"})")["result"];
  ASSERT_EQ(ok["content"].size(), 2u) << ok.dump();
  const std::string moved = ok["structuredContent"]["result"]["local_path"];
  EXPECT_EQ(moved.rfind(ArtifactDir() + "/", 0), 0u) << moved;
  EXPECT_EQ(Contents(moved), bytes);
  EXPECT_FALSE(std::filesystem::exists(received));
  // The text item must show the new path as well as the structured content, because the received
  // path no longer exists.
  EXPECT_EQ(J(ok["content"][0]["text"].get<std::string>())["result"]["local_path"], moved);
  EXPECT_EQ(S(ok["content"][1]), S(Tree{{"type", "resource_link"},
                                        {"uri", mcpFileURI(moved)},
                                        {"name", moved.substr(moved.rfind('/') + 1)},
                                        {"mimeType", "application/octet-stream"},
                                        {"size", bytes.size()},
                                        {"description",
                                         "Verified Tarnwick download stored locally outside the "
                                         "model context."}}));

  const std::string outside = WriteFile("outside", bytes);
  std::filesystem::create_symlink(outside, Path("store/link"));
  // One path is a symbolic link within the store and the other a plain file outside it, both
  // leading to the right bytes.
  for (const std::string& local : {Path("store/link"), outside}) {
    Download("/t/bad", bytes, local);
    const Tree bad = CallTool("companion_transfer_download", R"({"path":"/t/bad"})")["result"];
    EXPECT_EQ(bad["isError"], false);
    EXPECT_EQ(bad["content"].size(), 1u) << local;
    // A refused adoption leaves the result as the service gave it: the call still succeeds, but
    // without a link.
    EXPECT_EQ(bad["structuredContent"]["result"]["local_path"], local);
  }
  EXPECT_EQ(Contents(outside), bytes);
}

TEST_F(McpArtifactsTest, CaptureImageInlineOrNote) {
  const std::string image = Bytes(600000);
  artifacts_["cap"] = {image, Metadata("cap", image, "image/png")};
  // The metadata is wrapped in "result", so the capture is found only through the nested
  // candidate.
  next_result_ = R"({"result":)" + artifacts_["cap"].metadata + "}";
  const Tree shown = CallTool("companion_desktop_capture", "{}")["result"];
  EXPECT_EQ(shown["isError"], false);
  ASSERT_EQ(shown["content"].size(), 2u);
  EXPECT_EQ(shown["content"][1]["data"], base::Base64Encode(base::AsBytes(image)));
  const std::vector<std::string> reads = CallsOf("artifact_read");
  ASSERT_EQ(reads.size(), 3u);
  // The third block starts at twice 262144.
  EXPECT_EQ(J(reads[2])["offset"], 524288);

  // The capture itself still completes, so a failed image read adds a note in place of the image
  // and is not reported as a tool error.
  artifacts_["cap"].short_by = 1;
  const Tree noted = CallTool("companion_desktop_capture", "{}")["result"];
  EXPECT_EQ(noted["isError"], false);
  ASSERT_EQ(noted["content"].size(), 2u);
  EXPECT_EQ(noted["content"][0]["type"], "text");
  EXPECT_EQ(noted["content"][1]["text"],
            "Original image remains available by artifact ID, but inline image delivery failed: "
            "artifact chunk data rejected");
}

// A capture's download path: the file it names is read only from the session's receive store;
// named anywhere else (a FIFO there would hang the read), the blocks are read instead.
TEST_F(McpArtifactsTest, CaptureImageFileOnlyFromTheReceiveStore) {
  const std::string image = Bytes(300000);
  artifacts_["cap"] = {image, Metadata("cap", image, "image/jpeg", R"("download_path":"/t/cap")")};
  // Here the metadata is the whole result, without the wrapper of the preceding test.
  next_result_ = artifacts_["cap"].metadata;
  Download("/t/cap", image);
  const Tree stored = CallTool("companion_desktop_capture", "{}")["result"];
  ASSERT_EQ(stored["content"].size(), 2u) << stored.dump();
  EXPECT_EQ(stored["content"][1]["data"], base::Base64Encode(base::AsBytes(image)));
  EXPECT_TRUE(CallsOf("artifact_read").empty());
  EXPECT_TRUE(ArtifactFiles().empty());  // the image went inline; its file is not kept

  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  // The file has exactly the right contents and the pipe has none; both lie outside the store and
  // must be refused without being read.
  for (const std::string& outside : {WriteFile("secret", image), Path("pipe")}) {
    const size_t before = CallsOf("artifact_read").size();
    Download("/t/cap", image, outside);
    const Tree read = CallTool("companion_desktop_capture", "{}")["result"];
    ASSERT_EQ(read["content"].size(), 2u) << outside;
    EXPECT_EQ(read["content"][1]["data"], base::Base64Encode(base::AsBytes(image))) << outside;
    // 300000 bytes take two blocks, so the image came through the block route.
    EXPECT_EQ(CallsOf("artifact_read").size() - before, 2u) << outside;
  }
  EXPECT_EQ(Contents(Path("secret")), image);
}

TEST_F(McpArtifactsTest, CommandOutputLinksAndNotes) {
  Download("/t/err", "oops");
  // The empty stdout path counts as no output: it yields neither a link nor a note, leaving the
  // text and one link for stderr.
  next_result_ = R"({"stderr_artifact":{"path":"/t/err"},"stdout_artifact":{"path":""}})";
  const Tree linked = CallTool("companion_exec_run", "{}")["result"];
  ASSERT_EQ(linked["content"].size(), 2u) << linked.dump();
  const Tree& link = linked["content"][1];
  EXPECT_TRUE(link["name"].get<std::string>().starts_with("stderr-download-")) << link.dump();
  EXPECT_EQ(link["description"], "Verified stderr from Tarnwick command execution.");

  // No file is registered for this path, so the target refuses the download and a note takes the
  // place of the link.
  next_result_ = R"({"stdout_artifact":{"path":"/t/none"}})";
  const Tree noted = CallTool("companion_exec_run", "{}")["result"];
  ASSERT_EQ(noted["content"].size(), 2u);
  EXPECT_EQ(noted["content"][1]["text"],
            "stdout artifact remains on the target and can be downloaded explicitly.");
}

TEST_F(McpArtifactsTest, MobileDownloadWithoutLocalFileFails) {
  // next_result_ is empty, so the service reports completion without any result and there is no
  // local file to hand over.
  const Tree result = CallTool("mobile_transfer_download_from_target", "{}")["result"];
  EXPECT_EQ(result["isError"], true);
  const Tree& canonical = result["structuredContent"];
  // The completed call is turned into a failure. Its effect is given as unknown, not as none.
  EXPECT_EQ(S(canonical["error"]), S(J(R"({"code":"TRANSFER_MATERIALIZATION_FAILED",
      "message":"mobile transfer unavailable","retryable":false,"effect":"unknown"})")));
  EXPECT_EQ(canonical["state"], "failed");
  EXPECT_FALSE(canonical.contains("result"));
}

}  // namespace
}  // namespace twlink
