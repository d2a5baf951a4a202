/*
 * Holds the descriptor parser and the private-file reader to tables of inputs and the exact
 * message expected for each. Valid writes a descriptor text that passes at kNow, and rows vary its
 * members or the text after it. Parse and Message reduce the outcome to a string, empty for
 * success, so a row compares in one step. The file tests write real files with chosen modes into a
 * directory that the fixture makes and removes around each test.
 */
#include "companion-e2ee/linkruntime/descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/timestamp.h"

namespace linkruntime {
namespace {

using std::chrono::seconds;

// 2026-12-16T12:00:00Z
const continuous::WallTime kNow{seconds(1797422400)};

// Values are raw JSON text. Valid("version", "2") writes "version":2 in place of 1, an empty value
// drops the member, and a key of "+" leaves the members alone and puts the given text at the end.
std::string Valid(std::string_view replace_key = "", std::string_view with = "") {
  std::string members[][2] = {
      {"version", "1"},
      {"profile", R"("companion_e2ee_v1")"},
      {"endpoint_type", R"("companion")"},
      {"endpoint_id", R"("endpoint-7")"},
      {"computer_id", R"("workshop-pc")"},
      {"session_id", R"("session-1")"},
      {"relay_address", R"("relay.example.test:443")"},
      {"route_handle", R"("route-handle-0123456789abcdef")"},
      {"expires_at", R"("2026-12-16T12:00:01Z")"},
      {"grant_version", "1"},
      {"password_generation", "3"},
  };
  std::string text = "{";
  for (const auto& [key, value] : members) {
    std::string v = key == replace_key ? std::string(with) : value;
    if (v.empty()) continue;  // the member is left out
    // Longer than the brace means a member is already written, so dropping the first one leaves no
    // leading comma.
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + v;
  }
  // Added last, so a member repeated in another letter case overrides the one written above.
  if (replace_key.starts_with("+")) text += "," + std::string(with);
  return text + "}";
}

base::Status Parse(const std::string& text) {
  return ParseDescriptor(base::AsBytes(text), kNow).status;
}

template <typename R>
std::string Message(const R& result) {
  return result ? "" : result.error().Message();
}

// Messages are compared, not just refusals, because the order counts: a row with a ready media
// relay and version 2 breaks two rules and must report the relay.
TEST(LinkDescriptor, RulesInTheirOrder) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Rows sit on the edges of the rules. Expiry at 12:00:00Z equals kNow and is refused, while
  // 13:00:01+01:00 is 12:00:01Z and passes. The handle route-handle-0123456789 has 13 + 10 = 23
  // characters and is refused; 128 pass and 129 do not. The oversized text is a valid descriptor
  // padded with spaces, which are allowed after it, so only its size refuses it.
  const Row rows[] = {
      {"valid", Valid(), ""},
      {"a second value", Valid() + " {}", "descriptor JSON rejected"},
      {"anything but white space after it", Valid() + " x", "descriptor JSON rejected"},
      {"white space after it", Valid() + " \n", ""},
      {"an extra member", Valid("+", R"("extra":1)"), "descriptor JSON rejected"},
      {"names in another case", Valid("+", R"("ENDPOINT_ID":"endpoint-8")"), ""},
      {"the last of a repeated member wins", Valid("+", R"("Endpoint_Type":"desktop")"),
       "descriptor identity or transport rejected"},
      {"empty", "", "descriptor JSON rejected"},
      {"over 65,536 bytes", Valid() + std::string(65537, ' '), "descriptor JSON rejected"},
      {"media relay unavailable", Valid("+", R"("media_relay":{"status":"unavailable"})"), ""},
      {"media relay with an address",
       Valid("+", R"("media_relay":{"status":"unavailable","address":"a:1"})"),
       "media Relay is unavailable in this profile"},
      {"the media relay rule before the identity rules",
       Valid("+", R"("media_relay":{"status":"ready"},"version":2)"),
       "media Relay is unavailable in this profile"},
      {"version 2", Valid("version", "2"), "descriptor identity or transport rejected"},
      {"another profile", Valid("profile", R"("p2")"), "descriptor identity or transport rejected"},
      {"a desktop", Valid("endpoint_type", R"("desktop")"),
       "descriptor identity or transport rejected"},
      {"no endpoint ID", Valid("endpoint_id", R"("")"),
       "descriptor identity or transport rejected"},
      {"no Computer ID", Valid("computer_id", ""), "descriptor identity or transport rejected"},
      {"a scheme", Valid("relay_address", R"("wss://relay.example.test:443")"),
       "descriptor identity or transport rejected"},
      {"grant version 0", Valid("grant_version", "0"), "descriptor identity or transport rejected"},
      {"password generation 0", Valid("password_generation", "0"),
       "descriptor identity or transport rejected"},
      {"a relay address without port", Valid("relay_address", R"("relay.example.test")"),
       "descriptor public locator rejected"},
      {"a Computer ID with a space", Valid("computer_id", R"("work shop")"),
       "descriptor public locator rejected"},
      {"credential kind", Valid("+", R"("credential_kind":"forever")"),
       "descriptor credential kind rejected"},
      {"credential kind fixed", Valid("+", R"("credential_kind":"fixed")"), ""},
      {"route mode", Valid("+", R"("route_mode":"carrier")"), "descriptor route mode rejected"},
      {"route mode lan", Valid("+", R"("route_mode":"lan")"), ""},
      {"expired a second ago", Valid("expires_at", R"("2026-12-16T11:59:59Z")"),
       "descriptor is expired"},
      {"expiring now", Valid("expires_at", R"("2026-12-16T12:00:00Z")"), "descriptor is expired"},
      {"a date without zone", Valid("expires_at", R"("2026-12-17T12:00:00")"),
       "descriptor is expired"},
      {"another zone", Valid("expires_at", R"("2026-12-16T13:00:01+01:00")"), ""},
      {"no route handle", Valid("route_handle", ""), "descriptor route handle rejected"},
      {"23 characters", Valid("route_handle", R"("route-handle-0123456789")"),
       "descriptor route handle rejected"},
      {"128 characters", Valid("route_handle", "\"" + std::string(128, 'r') + "\""), ""},
      {"129 characters", Valid("route_handle", "\"" + std::string(129, 'r') + "\""),
       "descriptor route handle rejected"},
      {"upper case", Valid("route_handle", R"("Route-handle-0123456789abcdef")"),
       "descriptor route handle rejected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Message(Parse(row.text)), row.error);
  }
}

TEST(LinkDescriptor, TheDecodedDescriptorComesWithItsValidation) {
  const ParsedDescriptor parsed = ParseDescriptor(base::AsBytes(Valid("route_mode", "")), kNow);
  ASSERT_TRUE(parsed.status);
  EXPECT_EQ(parsed.descriptor.EffectiveRouteHandle(), "route-handle-0123456789abcdef");
  EXPECT_EQ(parsed.descriptor.password_generation, 3u);
  // Decoding comes before validation, so an expired descriptor still comes back with its members
  // filled in.
  const ParsedDescriptor expired =
      ParseDescriptor(base::AsBytes(Valid("expires_at", R"("2020-01-01T00:00:00Z")")), kNow);
  EXPECT_EQ(Message(expired.status), "descriptor is expired");
  EXPECT_EQ(expired.descriptor.computer_id, "workshop-pc");
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test programs running at the same time apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-link-descriptor-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& contents, mode_t mode = 0600) {
    const std::string path = (dir_ / name).string();
    // The unnamed stream is closed at the end of this statement, so the contents are written
    // before the mode is set. Unlike a mode given at creation, chmod is not narrowed by the umask.
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(PrivateFiles, PasswordFiles) {
  struct Row {
    const char* name;
    std::string contents;
    std::string password;  // empty: refused with the password text
  };
  // Length counts after trimming: seven-c with its newline is 8 bytes in the file but 7 as a
  // password and is refused, while the second row leaves 8 and passes.
  const Row rows[] = {
      {"twelve characters and a newline", "twelve-chars\n", "twelve-chars"},
      {"white space around it", " \t  eight-ch \r\n", "eight-ch"},
      {"seven", "seven-c\n", ""},
      {"eight", "8-chars!", "8-chars!"},
      {"1024", std::string(1024, 'p'), std::string(1024, 'p')},
      {"1025", std::string(1025, 'p'), ""},
      {"white space only", std::string(40, ' '), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one file name; opening it for output empties it, so nothing of the row before
    // remains.
    auto password = ReadPassword(Write("password", row.contents));
    if (row.password.empty()) {
      EXPECT_EQ(Message(password), "bounded password file required");
    } else {
      ASSERT_TRUE(password);
      EXPECT_EQ(std::string(password->begin(), password->end()), row.password);
    }
  }
}

TEST_F(PrivateFiles, OnlyBoundedRegularPrivateFilesAreRead) {
  // Mode 0640 lets the group read. This refusal names the path, unlike the one for links,
  // directories and FIFOs.
  const std::string open_to_group = Write("group", "password-1", 0640);
  EXPECT_EQ(Message(ReadPassword(open_to_group)),
            "private file " + open_to_group + " must not be accessible by group or world");
  // The target is itself an acceptable file, so the refusal below comes from the link alone.
  const std::string target = Write("target", "password-1");
  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(Message(ReadPassword(link)), "bounded regular private file required");
  EXPECT_EQ(Message(ReadPassword((dir_ / "missing").string())),
            "bounded regular private file required");
  EXPECT_EQ(Message(ReadPassword(dir_.string())), "bounded regular private file required");
  // With no writer, a plain open of a FIFO for reading blocks, so a reader that opens it that way
  // hangs here.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Message(ReadPassword(fifo)), "bounded regular private file required");
  // 4097 is one byte over kMaxPasswordFileBytes, and the message shows that the file's size is
  // refused before the password rules apply.
  EXPECT_EQ(Message(ReadPassword(Write("big", std::string(4097, 'p')))),
            "bounded regular private file required");

  const ParsedDescriptor read = ReadDescriptor(Write("descriptor.json", Valid()), kNow);
  EXPECT_TRUE(read.status) << Message(read.status);
  EXPECT_EQ(read.descriptor.session_id, "session-1");
  EXPECT_EQ(Message(ReadDescriptor(Write("open.json", Valid(), 0644), kNow).status),
            "private file " + (dir_ / "open.json").string() +
                " must not be accessible by group or world");
}

}  // namespace
}  // namespace linkruntime
