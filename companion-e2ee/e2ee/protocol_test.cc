#include "companion-e2ee/e2ee/protocol.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/random.h"
#include "companion-e2ee/e2ee/channel_pair.h"
#include "companion-e2ee/e2ee/python_peer.h"

namespace e2ee {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string Hex(base::ByteSpan bytes) { return base::HexEncode(bytes); }

template <typename R>
std::optional<base::Error> ErrorOf(const R& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(E2eeChannel, InteroperatesWithTheIndependentTarget) {
  ChannelPair pair;
  // A request ID that the associated data must escape, an empty plaintext and a large one.
  const std::string odd_id = "r<&>\xe2\x80\xa8\"\\\n";
  const std::vector<std::pair<std::string, base::Bytes>> requests = {
      {"r-1", base::ToBytes(base::AsBytes(R"({"a":1})"))},
      {odd_id, {}},
      {"r-3", base::Bytes(300000, 0x5a)},
  };
  jsonrecord::Tree request = {{"secret", Hex(pair.secret)},
                              {"transcript", Hex(pair.transcript)},
                              {"session_id", ChannelPair::kSession}};
  request["open"] = jsonrecord::Tree::array();
  for (const auto& [id, plaintext] : requests) {
    auto frame = pair.controller->Seal(id, "exec", pair.DeadlineMS(), plaintext);
    ASSERT_TRUE(frame) << frame.error().Message();
    request["open"].push_back(jsonrecord::ToTree(*frame));
  }
  request["seal"] = {
      {{"request_id", "r-1"},
       {"category", "session"},
       {"deadline", 1},
       {"plaintext", Hex(base::AsBytes("first reply"))}},
      {{"request_id", "r-3"}, {"category", "exec"}, {"deadline", 2}, {"plaintext", ""}}};
  auto answer = RunPythonPeer(request);
  ASSERT_TRUE(answer) << answer.error().Message();

  ASSERT_EQ((*answer)["opened"].size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ((*answer)["opened"][i].get<std::string>(), Hex(requests[i].second)) << i;
  }
  const std::vector<std::string> replies = {Hex(base::AsBytes("first reply")), ""};
  for (size_t i = 0; i < replies.size(); ++i) {
    Frame frame;
    ASSERT_TRUE(jsonrecord::ReadLenient(jsonrecord::Encode((*answer)["sealed"][i]), frame));
    auto opened = pair.controller->Open(frame);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(Hex(*opened), replies[i]);
  }
  auto code = pair.controller->ComparisonCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 8u);
  EXPECT_EQ(*code, (*answer)["code"].get<std::string>());
  EXPECT_EQ(*code, *pair.target->ComparisonCode());
}

// Each change of a sealed frame, what opening it gives, and that the channel is closed after.
TEST(E2eeChannel, ChangedFramesFailAndCloseTheReceiver) {
  struct Case {
    const char* name;
    std::function<void(Frame&)> change;
    const base::Error& expected;
  };
  const std::vector<Case> cases = {
      {"deadline", [](Frame& f) { f.DeadlineUnixMS += 1; }, ErrFrameAuthentication},
      {"request ID", [](Frame& f) { f.RequestID = "r-2"; }, ErrFrameAuthentication},
      {"other bound category", [](Frame& f) { f.Category = "session"; }, ErrFrameAuthentication},
      {"ciphertext byte", [](Frame& f) { f.Ciphertext[3] = f.Ciphertext[3] == 'A' ? 'B' : 'A'; },
       ErrFrameAuthentication},
      {"length one more", [](Frame& f) { f.CiphertextLength += 1; }, ErrCiphertextRejected},
      {"length one less", [](Frame& f) { f.CiphertextLength -= 1; }, ErrCiphertextRejected},
      {"padded text", [](Frame& f) { f.Ciphertext += "="; }, ErrCiphertextRejected},
      {"unbound category", [](Frame& f) { f.Category = "files"; }, ErrEndpointOrSequence},
      {"session", [](Frame& f) { f.SessionID = "s-2"; }, ErrEndpointOrSequence},
      {"direction", [](Frame& f) { f.Direction = kTargetToController; }, ErrEndpointOrSequence},
      {"sequence", [](Frame& f) { f.Sequence = 1; }, ErrEndpointOrSequence},
      {"version", [](Frame& f) { f.Version = 2; }, ErrInvalidMetadata},
      {"profile", [](Frame& f) { f.Profile = "companion_e2ee_v2"; }, ErrInvalidMetadata},
      {"unknown category", [](Frame& f) { f.Category = "Exec"; }, ErrInvalidMetadata},
      {"zero deadline", [](Frame& f) { f.DeadlineUnixMS = 0; }, ErrInvalidMetadata},
      {"length above bound", [](Frame& f) { f.CiphertextLength = kMaxCiphertextLength + 1; },
       ErrInvalidMetadata},
  };
  for (const Case& c : cases) {
    ChannelPair pair;
    auto frame = pair.controller->Seal("r-1", "exec", pair.DeadlineMS(), base::AsBytes("hello"));
    ASSERT_TRUE(frame);
    c.change(*frame);
    auto opened = pair.target->Open(*frame);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(base::Is(opened.error(), c.expected)) << c.name << ": " << opened.error().Message();
    auto after = pair.target->Open(*frame);
    EXPECT_TRUE(!after && base::Is(after.error(), ErrChannelClosed)) << c.name;
  }
}

TEST(E2eeChannel, AFrameOpensOnce) {
  ChannelPair pair;
  auto frame = pair.controller->Seal("r-1", "exec", pair.DeadlineMS(), base::AsBytes("x"));
  ASSERT_TRUE(frame);
  EXPECT_TRUE(pair.target->Open(*frame));
  EXPECT_EQ(pair.target->ExpectedReceiveSequence(), 1u);
  auto again = pair.target->Open(*frame);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrEndpointOrSequence));
}

TEST(E2eeChannel, OutboundRefusalsLeaveTheChannelUsable) {
  ChannelPair pair;
  const base::Bytes largest(kMaxPlaintext, 1);
  const base::Bytes too_large(kMaxPlaintext + 1, 1);
  struct Case {
    const char* name;
    std::string request_id;
    std::string category;
    int64_t deadline;
    const base::Bytes* plaintext;
  };
  const int64_t deadline = pair.DeadlineMS();
  for (const Case& c : std::vector<Case>{
           {"too large", "r", "exec", deadline, &too_large},
           {"unbound category", "r", "files", deadline, &largest},
           {"no request ID", "", "exec", deadline, &largest},
           {"long request ID", std::string(129, 'r'), "exec", deadline, &largest},
           {"zero deadline", "r", "exec", 0, &largest},
       }) {
    auto refused = pair.controller->Seal(c.request_id, c.category, c.deadline, *c.plaintext);
    EXPECT_TRUE(!refused && base::Is(refused.error(), ErrOutboundRejected)) << c.name;
  }
  auto frame = pair.controller->Seal(std::string(128, 'r'), "exec", deadline, largest);
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(frame->Sequence, 0u);
  EXPECT_EQ(frame->CiphertextLength, kMaxCiphertextLength);
  auto opened = pair.target->Open(*frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), kMaxPlaintext);
}

TEST(E2eeChannel, BindingRules) {
  const std::vector<std::string> two = {"exec", "session"};
  struct Case {
    const char* name;
    std::function<base::Status(Channel&)> bind;
    const base::Error* expected;  // null: bound
  };
  const std::vector<Case> cases = {
      {"exactly 8 h", [&](Channel& c) { return c.BindSessionForDuration("s", two, hours(8)); },
       nullptr},
      {"8 h and 1 ns",
       [&](Channel& c) { return c.BindSessionForDuration("s", two, hours(8) + nanoseconds(1)); },
       &ErrLifetimeRejected},
      {"zero", [&](Channel& c) { return c.BindSessionForDuration("s", two, nanoseconds(0)); },
       &ErrLifetimeRejected},
      {"repeated category",
       [](Channel& c) {
         return c.BindSessionForDuration("s", {"exec", "exec"}, hours(1));
       },
       &ErrDuplicateCapability},
      {"unknown category",
       [](Channel& c) { return c.BindSessionForDuration("s", {"Exec"}, hours(1)); },
       &ErrCapabilityRejected},
      {"no category", [](Channel& c) { return c.BindSessionForDuration("s", {}, hours(1)); },
       &ErrBindingRejected},
      {"no session ID", [&](Channel& c) { return c.BindSessionForDuration("", two, hours(1)); },
       &ErrBindingRejected},
      {"session ID of 129 bytes",
       [&](Channel& c) { return c.BindSessionForDuration(std::string(129, 's'), two, hours(1)); },
       &ErrBindingRejected},
      {"expiry now", [&](Channel& c) { return c.BindSession("s", two, ChannelPair::kWallStartMS); },
       &ErrBindingRejected},
      {"expiry 1 ms ahead",
       [&](Channel& c) { return c.BindSession("s", two, ChannelPair::kWallStartMS + 1); }, nullptr},
  };
  for (const Case& c : cases) {
    ChannelPair pair(/*bind=*/false);
    auto status = c.bind(*pair.controller);
    if (c.expected == nullptr) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().Message();
      auto again = pair.controller->BindSessionForDuration("s", two, hours(1));
      EXPECT_TRUE(!again && base::Is(again.error(), ErrBindingRejected)) << c.name;
      continue;
    }
    EXPECT_TRUE(!status && base::Is(status.error(), *c.expected)) << c.name;
    // A refused binding leaves the channel unbound, so a good one still takes.
    EXPECT_TRUE(pair.controller->BindSessionForDuration("s", two, hours(1))) << c.name;
  }
}

TEST(E2eeChannel, ExpiryRunsOnTheContinuousClockAndCanBeLowered) {
  ChannelPair pair;
  const continuous::WallTime expiry = pair.controller->ExpiresAt();
  EXPECT_EQ(expiry, pair.wall.Now() + ChannelPair::kLifetime);

  EXPECT_TRUE(pair.controller->CapDeadline(expiry + hours(1)));
  EXPECT_EQ(pair.controller->ExpiresAt(), expiry);
  for (continuous::WallTime refused : {continuous::WallTime(), pair.wall.Now()}) {
    auto cap = pair.controller->CapDeadline(refused);
    EXPECT_TRUE(!cap && base::Is(cap.error(), ErrDeadlineCapRejected));
  }
  EXPECT_TRUE(pair.controller->CapDeadline(pair.wall.Now() + milliseconds(1500)));
  EXPECT_EQ(pair.controller->ExpiresAt(), pair.wall.Now() + milliseconds(1500));

  // Setting the wall clock back changes nothing; the continuous clock reaching the cap does.
  pair.wall.Advance(-hours(5));
  pair.clock->Advance(milliseconds(1499));
  EXPECT_TRUE(pair.controller->Seal("r", "exec", pair.DeadlineMS(), base::AsBytes("x")));
  pair.clock->Advance(milliseconds(1));
  auto late = pair.controller->Seal("r", "exec", pair.DeadlineMS(), base::AsBytes("x"));
  EXPECT_TRUE(!late && base::Is(late.error(), ErrSessionExpired));
  EXPECT_EQ(pair.controller->ExpiresAt(), continuous::WallTime());
  auto cap = pair.controller->CapDeadline(pair.wall.Now() + hours(1));
  EXPECT_TRUE(!cap && base::Is(cap.error(), ErrDeadlineCapRejected));
}

TEST(E2eeChannel, AnUnboundChannelHasExpired) {
  struct Case {
    const char* name;
    std::function<std::optional<base::Error>(Channel&)> use;
    const base::Error& expected;
  };
  const Frame frame{};
  const std::vector<Case> cases = {
      {"comparison code", [](Channel& c) { return ErrorOf(c.ComparisonCode()); },
       ErrBoundChannelRequired},
      {"seal", [](Channel& c) { return ErrorOf(c.Seal("r", "exec", 1, base::AsBytes("x"))); },
       ErrSessionExpired},
      {"open", [&](Channel& c) { return ErrorOf(c.Open(frame)); }, ErrSessionExpired},
  };
  for (const Case& c : cases) {
    ChannelPair pair(/*bind=*/false);
    auto err = c.use(*pair.controller);
    EXPECT_TRUE(err && base::Is(*err, c.expected)) << c.name;
    auto bind = pair.controller->BindSessionForDuration("s", {"exec"}, hours(1));
    EXPECT_TRUE(!bind && base::Is(bind.error(), ErrBindingRejected)) << c.name << ": closed";
  }
}

TEST(E2eeChannel, InnerHeaderMustRepeatThePublicMembers) {
  ChannelPair pair;
  const int64_t deadline = pair.DeadlineMS();
  const std::string session = ChannelPair::kSession;
  auto inner = [&](std::string_view request_id, std::string_view category, int64_t at) {
    return R"({"Version":1,"PROFILE":"companion_e2ee_v1","session_id":")" + session +
           R"(","request_id":")" + std::string(request_id) + R"(","category":")" +
           std::string(category) + R"(","deadline_unix_ms":)" + std::to_string(at) +
           R"(,"type":"request","companion_message":{"x":1},"extra":true})";
  };
  struct Case {
    const char* name;
    std::string plaintext;
    const base::Error* expected;
  };
  const std::vector<Case> cases = {
      {"names in other cases, unknown members", inner("r-1", "exec", deadline), nullptr},
      {"other request ID", inner("r-2", "exec", deadline), &ErrMetadataMismatch},
      {"other category", inner("r-1", "session", deadline), &ErrMetadataMismatch},
      {"other deadline", inner("r-1", "exec", deadline + 1), &ErrMetadataMismatch},
      {"not JSON", "{\"version\":", &ErrEncryptedJSON},
      {"an array", "[1]", &ErrEncryptedJSON},
      {"empty", "", &ErrBoundedJSON},
  };
  for (const Case& c : cases) {
    auto sealed = pair.controller->SealJSON("r-1", "exec", deadline, base::AsBytes(c.plaintext));
    if (c.expected == nullptr) {
      ASSERT_TRUE(sealed) << c.name << ": " << sealed.error().Message();
      EXPECT_TRUE(pair.target->OpenJSON(*sealed)) << c.name;
      continue;
    }
    EXPECT_TRUE(!sealed && base::Is(sealed.error(), *c.expected)) << c.name;
  }
  // A receiver that finds the header wrong closes: the frame itself authenticated.
  auto raw =
      pair.controller->Seal("r-9", "exec", deadline, base::AsBytes(inner("r-1", "exec", deadline)));
  ASSERT_TRUE(raw);
  auto opened = pair.target->OpenJSON(*raw);
  EXPECT_TRUE(!opened && base::Is(opened.error(), ErrMetadataMismatch));
  auto next = pair.target->Open(*raw);
  EXPECT_TRUE(!next && base::Is(next.error(), ErrChannelClosed));
}

TEST(E2eeChannel, DerivationNeedsBoundedInputs) {
  const base::Bytes hash(64, 1);
  for (auto [secret, transcript] :
       std::vector<std::pair<size_t, size_t>>{{31, 64}, {32, 63}, {32, 65}}) {
    auto channel = deriveChannel(base::Bytes(secret, 2), base::Bytes(transcript, 1), true);
    EXPECT_TRUE(!channel && base::Is(channel.error(), ErrBoundedSecret))
        << secret << " " << transcript;
  }
  EXPECT_TRUE(deriveChannel(base::Bytes(32, 2), hash, true));
}

}  // namespace
}  // namespace e2ee
