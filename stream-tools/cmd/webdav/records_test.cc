#include "stream-tools/cmd/webdav/records.h"

#include "gtest/gtest.h"
#include "stream-tools/internal/fileapi/calls.h"
#include "stream-tools/internal/fileapi/share.h"

namespace webdav {
namespace {

TEST(RecordsTest, MountTableEscapesAndOptionalFields) {
  const std::vector<MountEntry> entries = ParseMountInfo(
      "36 27 0:40 / /tmp/a\\040b rw,relatime shared:1 master:2 - tmpfs "
      "http://127.0.0.1:1/TW%20x/ rw\n"
      "37 27 0:41 / /back\\134slash\\011tab rw - webdav src\\012nl rw\n"
      "broken line\n"
      "38 27 0:42 / /short rw -\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mount_point, "/tmp/a b");
  EXPECT_EQ(entries[0].type, "tmpfs");
  EXPECT_EQ(entries[0].source, "http://127.0.0.1:1/TW%20x/");
  EXPECT_EQ(entries[1].mount_point, "/back\\slash\ttab");
  EXPECT_EQ(entries[1].source, "src\nnl");
  EXPECT_EQ(DecodeMountField("\\09\\"), "\\09\\");
}

TEST(RecordsTest, HelperReplyConfirmsOnlyTheModeAskedFor) {
  struct Case {
    std::string line, requested;
    bool confirmed;
  } cases[] = {
      {R"({"status":0,"mountPath":"/m","mode":"rw"})", "rw", true},
      {R"({"STATUS":0,"MountPath":"/m","extra":1})", "ro", true},
      {R"({"status":0,"mode":"ro"})", "ro", true},
      {R"({"status":0,"mode":"ro"})", "rw", false},
      {R"({"status":0})", "rw", false},
      {R"({"status":0,"mode":"rw"})", "ro", false},
      {R"({"status":1,"mode":"rw"})", "rw", false},
      {R"({"status":"0"})", "ro", false},
      {R"([0])", "ro", false},
  };
  for (const Case& c : cases) {
    auto reply = ParseHelperReply(c.line, c.requested);
    EXPECT_EQ(static_cast<bool>(reply), c.confirmed) << c.line << " " << c.requested;
    if (!reply) EXPECT_TRUE(reply.error().SameAs(ErrHelperRefused));
  }
  EXPECT_EQ(ParseHelperReply(R"({"status":0,"mountPath":"/m"})", "ro")->mount_path, "/m");
}

TEST(RecordsTest, ConnectionFileUrl) {
  const std::string token = std::string(32, 't');
  auto address =
      ParseConnectionFile(R"({"URL":"http://127.0.0.1:4321//","Token":")" + token + R"("})");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->url, "http://127.0.0.1:4321");
  EXPECT_EQ(address->port, 4321);
  EXPECT_EQ(address->path, "");
  for (const std::string& url : {"http://127.0.0.1:4321/#f", "http://127.0.0.2:1", "http://[::1]:1",
                                 "http://127.0.0.1:99999", "ftp://127.0.0.1:1"}) {
    auto refused = ParseConnectionFile(R"({"url":")" + url + R"(","token":")" + token + R"("})");
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(refused.error().SameAs(ErrConfigNotLocal)) << url;
  }
}

// The bytes each request had when its members were written into trees by hand, member by member
// in this order.
TEST(RecordsTest, RequestsKeepTheirBytes) {
  const GatewayStartArgs start{.share = "s1",
                               .metadata_overlay = true,
                               .volume_name = "TW \xC2\xB7 Remote",
                               .mode = "rw",
                               .confirmed = true};
  const std::pair<std::string, std::string> cases[] = {
      {jsonrecord::Write(ApiCall<jsonrecord::Raw>{"remote", "readOnlyShares", {}}),
       R"({"side":"remote","method":"readOnlyShares","args":null})"},
      {jsonrecord::Write(ApiCall<GatewayStartArgs>{"local", "webdavStart", start}),
       R"({"side":"local","method":"webdavStart","args":{"share":"s1","metadataOverlay":true,)"
       R"("macNames":true,"volumeName":"TW )"
       "\xC2\xB7"
       R"( Remote","mode":"rw","confirmed":true}})"},
      {jsonrecord::Write(ApiCall<fileapi::GatewayIdArgs>{"local", "webdavWait", {"g1"}}),
       R"({"side":"local","method":"webdavWait","args":{"id":"g1"}})"},
      {jsonrecord::Write(HelperInput{.url = "http://127.0.0.1:1/g/",
                                     .username = "u",
                                     .password = "p\"w",
                                     .mount_path = "/m",
                                     .mode = "ro"}),
       R"({"url":"http://127.0.0.1:1/g/","username":"u","password":"p\"w","mountPath":"/m",)"
       R"("mode":"ro"})"},
      {jsonrecord::Write(MountStatus{.mount_path = "/m"}), R"({"mounted":true,"mountPath":"/m"})"},
      {jsonrecord::Write(FolderGrantArgs{.path = "/src"}), R"({"path":"/src","confirmed":false})"},
      {jsonrecord::Write(DriveGrantArgs{.drives = {R"(["C:",""])"}}), R"({"drives":["C:",""]})"},
      {jsonrecord::Write(DriveGrantArgs{.drives = {R"(["D:"])"}, .confirmed = true}),
       R"({"drives":["D:"],"confirmed":true})"},
      {jsonrecord::Write(fileapi::RevokeArgs{"s2"}), R"({"share":"s2"})"},
  };
  for (const auto& [written, want] : cases) EXPECT_EQ(written, want);
}

}  // namespace
}  // namespace webdav
