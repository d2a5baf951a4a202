// SPAKE2 step by step against python3-spake2, which the standard client uses.
#include "stream-tools/wormhole/spake2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "testing/nativestream/child_process.h"

namespace wormhole {
namespace {

// Keeps one Python process running for several requests: each is one JSON line on its stdin,
// answered by one line on its stdout.
class PythonSpake2 {
 public:
  // A failed start leaves child_ null, so ok() has to be checked before Ask, which uses the
  // pointer unconditionally. TW_SOURCE_DIR must be set, as the script's path is built from it.
  PythonSpake2() {
    nativestream::ChildOptions options;
    options.argv = {"/usr/bin/python3",
                    std::string(getenv("TW_SOURCE_DIR")) + "/stream-tools/wormhole/spake2_peer.py"};
    auto child = nativestream::ChildProcess::Start(options);
    if (child) child_ = std::move(*child);
  }
  // Password and identity travel as hex, so bytes that are not ASCII survive the JSON. An empty
  // peer asks only for the peer's own values, without a key.
  nlohmann::json Ask(const std::string& pw, const std::string& id, const std::string& peer_hex) {
    nlohmann::json req = {{"pw", base::HexEncode(base::AsBytes(pw))},
                          {"id", base::HexEncode(base::AsBytes(id))},
                          {"peer", peer_hex}};
    std::string line = req.dump() + "\n";
    child_->WriteStdin(base::AsBytes(line));
    ++asked_;
    std::string last;
    child_->WaitForStdout(
        [&](const std::string& text) {
          // The text holds all output since the start, so the answer to request n is complete once
          // n newlines are there.
          size_t lines = std::count(text.begin(), text.end(), '\n');
          if (lines < asked_) return false;
          size_t end = text.rfind('\n');
          size_t start = text.rfind('\n', end - 1);
          // For "a\nb\n", end is 3 and start is 1, which gives "b". For the first answer, "a\n",
          // start is npos; the unsigned subtraction wraps to the length end, which gives "a".
          last = text.substr(start == std::string::npos ? 0 : start + 1, end - start - 1);
          return true;
        },
        std::chrono::seconds(30));
    return nlohmann::json::parse(last);
  }
  bool ok() const { return child_ != nullptr; }

 private:
  std::unique_ptr<nativestream::ChildProcess> child_;
  size_t asked_ = 0;
};

// Looks for the package's directory, so a machine without it skips the comparison instead of
// failing.
bool HavePeer() { return access("/usr/lib/python3/dist-packages/spake2", F_OK) == 0; }

TEST(Spake2Test, MatchesThePythonPeerStepByStep) {
  if (!HavePeer()) GTEST_SKIP() << "python3-spake2 is not installed";
  PythonSpake2 py;
  ASSERT_TRUE(py.ok());
  const std::string app = "lothar.com/wormhole/text-or-file-xfer";
  struct Case {
    std::string pw, id;
  } cases[] = {
      {"7-guitarist-revenge", app}, {"", ""}, {"4-Grüße-ä", "x"}, {std::string(300, 'p'), app}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pw.substr(0, 20));
    // The peer starts first; our side then uses the peer's own scalar, so both outbound
    // messages must be identical byte for byte.
    nlohmann::json first = py.Ask(c.pw, c.id, "");
    // The intermediate values are compared before the message, so a mismatch shows at the first
    // step that differs.
    EXPECT_EQ(base::HexEncode(Spake2ArbitraryElement("M")), first["M"].get<std::string>());
    EXPECT_EQ(base::HexEncode(Spake2ArbitraryElement("N")), first["N"].get<std::string>());
    EXPECT_EQ(base::HexEncode(Spake2ArbitraryElement("symmetric")), first["S"].get<std::string>());
    EXPECT_EQ(base::HexEncode(Spake2PasswordToScalar(base::AsBytes(c.pw))),
              first["pw_scalar"].get<std::string>());
    auto x = base::HexDecode(first["x"].get<std::string>());
    ASSERT_TRUE(x);
    auto same =
        Spake2Symmetric::StartWithScalar(base::AsBytes(c.pw), base::AsBytes(c.id), Scalar(*x));
    EXPECT_EQ(base::HexEncode(same.Outbound()), first["msg"].get<std::string>());

    // A whole exchange: both ends reach the same key.
    auto ours = Spake2Symmetric::Start(base::AsBytes(c.pw), base::AsBytes(c.id));
    // Our message goes along this time, so the answer holds the peer's message and its key.
    nlohmann::json theirs = py.Ask(c.pw, c.id, base::HexEncode(ours.Outbound()));
    ASSERT_TRUE(theirs.contains("key")) << theirs.dump();
    auto peer_msg = base::HexDecode(theirs["msg"].get<std::string>());
    auto key = ours.Finish(*peer_msg);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(base::HexEncode(*key), theirs["key"].get<std::string>());
  }
}

// A wrong password is not an error to Finish: it returns a key, just not the peer's. Callers learn
// of the mismatch only when they use the key.
TEST(Spake2Test, DifferentPasswordsGiveDifferentKeys) {
  if (!HavePeer()) GTEST_SKIP() << "python3-spake2 is not installed";
  PythonSpake2 py;
  auto ours = Spake2Symmetric::Start(base::AsBytes("1-a-b"), base::AsBytes("app"));
  nlohmann::json theirs = py.Ask("1-a-c", "app", base::HexEncode(ours.Outbound()));
  auto key = ours.Finish(*base::HexDecode(theirs["msg"].get<std::string>()));
  ASSERT_TRUE(key);
  EXPECT_NE(base::HexEncode(*key), theirs["key"].get<std::string>());
}

TEST(Spake2Test, RefusesMalformedPeerMessages) {
  // Finish works once per object, so each case needs a fresh exchange.
  auto make = [] { return Spake2Symmetric::Start(base::AsBytes("1-a-b"), base::AsBytes("app")); };
  auto peer = make();
  base::Bytes good(peer.Outbound().begin(), peer.Outbound().end());
  struct Case {
    const char* name;
    base::Bytes msg;
    const base::Error* want;
  };
  // Only the side byte differs from a good message, so the side check alone can refuse it.
  base::Bytes side_a = good;
  side_a[0] = 'A';
  base::Bytes identity(33, 0);
  identity[0] = 'S';
  identity[1] = 1;  // the neutral element
  // After the 'S', these bytes read as y = 2^255 - 1 with the sign bit set. That is above the
  // field prime 2^255 - 19, so it is no canonical encoding.
  base::Bytes not_a_point(33, 0xff);
  not_a_point[0] = 'S';
  Case cases[] = {{"short", base::Bytes(good.begin(), good.end() - 1), &ErrSpakeMessage},
                  {"side A", side_a, &ErrSpakeSide},
                  {"identity", identity, &ErrSpakeMessage},
                  {"not a point", not_a_point, &ErrSpakeMessage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make();
    auto key = s.Finish(c.msg);
    ASSERT_FALSE(key);
    EXPECT_TRUE(base::Is(key.error(), *c.want)) << key.error().Message();
  }
  // The same good message succeeds once and is then refused for the finished state, not for its
  // content.
  auto s = make();
  ASSERT_TRUE(s.Finish(good));
  EXPECT_TRUE(base::Is(s.Finish(good).error(), ErrSpakeFinished));
}

}  // namespace
}  // namespace wormhole
