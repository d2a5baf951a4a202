/*
 * Tests policy verification, the store and the network check against policies signed by a separate
 * Python process. The fixture starts that process, talks to it in numbered lines over stdin and
 * stdout, and points a store at a temporary directory. Sign obtains an envelope, Serve sets what
 * the HTTPS server answers, and Fetch runs Check against it with the fixture's store and keys.
 * Test bodies are mostly made by editing one canonical text, so that each differs from a valid
 * policy in a chosen spot.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspcarrier/peer_fixture.h"
#include "companion-e2ee/cspupdatepolicy/check.h"
#include "companion-e2ee/cspupdatepolicy/policy.h"
#include "companion-e2ee/cspupdatepolicy/store.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace cspupdatepolicy {
namespace {

namespace fs = std::filesystem;

// The fixture hands this seed to the peer, which signs with it; kOtherSeed below only yields a
// public key that verifies none of the peer's signatures.
constexpr std::string_view kSeed =
    "0101010101010101010101010101010101010101010101010101010101010101";
constexpr std::string_view kOtherSeed =
    "0202020202020202020202020202020202020202020202020202020202020202";

// A policy body in its canonical form: two products, tw-link with minimum 4 and recommended 6.
// "-" lists no product.
std::string Body(uint64_t revision = 7, std::string_view products = "") {
  std::string listed(products == "-" ? "" : products);
  // Tests the argument and not `listed`, so that "-" keeps its empty list while the default gets
  // the two products.
  if (products.empty()) {
    listed = R"({"product":"tw-desktop","minimum_allowed_release":2,"recommended_release":3,)"
             R"("latest_url":"https://example.test/desktop"},)"
             R"({"product":"tw-link","minimum_allowed_release":4,"recommended_release":6,)"
             R"("latest_url":"https://example.test/link?a=1\u0026b=2"})";
  }
  // Members stand in the order of the record's kMembers and without white space, because Verify
  // compares the body with its own re-encoding byte for byte.
  return R"({"format":"tarnwick-update-policy-v1","revision":)" + std::to_string(revision) +
         R"(,"published_at":"2026-12-01T00:00:00Z","refresh_after":"2026-12-02T00:00:00Z",)"
         R"("products":[)" +
         listed + "]}";
}

// Replaces the first occurrence only. A pattern that is missing fails the test, since an unedited
// text would make a case check something other than its name says.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The 32-byte public key that belongs to a seed of 64 hex digits.
base::Bytes Key(std::string_view seed) {
  auto seed_bytes = base::HexDecode(seed);
  auto key = primitives::Ed25519PublicKeyFromSeed(*seed_bytes);
  return base::Bytes(key->begin(), key->end());
}

// The maker: PyNaCl signs the policies and Python's HTTPS server serves them.
class UpdatePolicy : public cspcarrier::CarrierPeerTest {
 protected:
  // The base SetUp runs first because the certificate authority and the temporary directory used
  // below are inherited. The certificate has to exist before the peer starts, since its file names
  // are arguments of the command.
  void SetUp() override {
    CarrierPeerTest::SetUp();
    // Without the variable the script is looked up from the working directory.
    const char* source = getenv("TW_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/companion-e2ee/cspupdatepolicy/peers/policy_peer.py";
    // Issued for the address that Fetch puts in its default URL, so the client can match the host.
    issued_ = Leaf(*ca_, {"127.0.0.1"});
    peer_ = cspcarrier::PeerProcess::Start(
        {"/usr/bin/python3", script, issued_.cert_file, issued_.key_file, std::string(kSeed)},
        "port ");
    ASSERT_TRUE(peer_);
    // The output is read here without waiting, so the key line must already have arrived when
    // Start returns.
    const std::string out = peer_->child->Stdout();
    const size_t at = out.find("key ");
    ASSERT_NE(at, std::string::npos);
    // 64 hex digits after "key " make the 32 bytes of the key.
    maker_key_ = *base::HexDecode(out.substr(at + 4, 64));
    ASSERT_EQ(maker_key_, Key(kSeed));  // PyNaCl and libsodium derive the same key
    keys_ = {maker_key_};
    store_.path = dir_.path() + "/update-policy-v1.json";
  }

  // One command to the maker and the rest of the line of its answer.
  std::string Ask(const std::string& command, const std::string& reply) {
    // A fresh number for each command ties an answer to its question, as the peer's output
    // accumulates and older answers remain in it.
    const std::string id = std::to_string(++commands_);
    // The number goes in after the first word: "sign ab" becomes "sign 1 ab". A command without a
    // space, such as "redirect", becomes "redirect 1", because std::min turns npos into the text's
    // size and the remainder is empty.
    const std::string line = command.substr(0, command.find(' ')) + " " + id +
                             command.substr(std::min(command.find(' '), command.size())) + "\n";
    EXPECT_TRUE(peer_->child->WriteStdin(base::AsBytes(line)));
    const std::string marker = reply + " " + id;
    // The marker must be followed by a space or a line feed, so that "served 1" doesn't match
    // "served 12", and the line must be complete, or a long hex answer could be cut short.
    EXPECT_TRUE(peer_->child->WaitForStdout(
        [&](const std::string& out) {
          size_t at = out.find(marker + " ");
          if (at == std::string::npos) at = out.find(marker + "\n");
          return at != std::string::npos && out.find('\n', at) != std::string::npos;
        },
        nativestream::kServerBound));
    const std::string out = peer_->child->Stdout();
    size_t at = out.find(marker + " ");
    // An answer without a payload, or none at all, gives an empty string; in the second case the
    // wait above has already failed the test.
    if (at == std::string::npos) return "";
    at += marker.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
  }

  // Body and envelope travel as hex, which keeps line feeds and quotes out of the line protocol.
  std::string Sign(const std::string& body) {
    auto envelope = base::HexDecode(Ask("sign " + base::HexEncode(base::AsBytes(body)), "signed"));
    return envelope ? std::string(base::AsText(*envelope)) : "";
  }

  // Returns once the peer has acknowledged the command, so a Fetch that follows comes after the
  // change of answer.
  void Serve(int status, const std::string& body) {
    Ask("serve " + std::to_string(status) + " " + base::HexEncode(base::AsBytes(body)), "served");
  }

  // The signed text is a temporary that dies with the statement; the Verified outlives it because
  // it holds its own copies. On failure the test is marked failed and an empty policy is returned,
  // so the caller still runs on.
  Verified Signed(const std::string& body) {
    auto verified = VerifyWithKeys(base::AsBytes(Sign(body)), keys_);
    EXPECT_TRUE(verified) << verified.error().Message();
    return verified ? *verified : Verified{};
  }

  // Asks about release 4 of tw-link, which the default body puts at the minimum (4) and below the
  // recommendation (6). The state is therefore "update_available" whenever a stored or fetched
  // policy decides, and "unknown" when none does.
  CheckResult Fetch(std::string_view url = "") {
    std::string target(url);
    if (target.empty()) {
      target =
          "https://127.0.0.1:" + std::to_string(peer_->port) + "/tarnwick/update-policy-v1.json";
    }
    // No test code keeps this clock, so nothing here advances it and the exchange bound plays no
    // part in a plain Fetch.
    auto client = NewHTTPSClient(std::make_shared<continuous::FakeClock>(), &clock_);
    return Check(base::Context::Background(), client.get(), target, store_, keys_, "tw-link", 4);
  }

  // A missing file reads as an empty string, which differs from any signed envelope.
  std::string StoredBytes() {
    std::ifstream in(store_.path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testca::Issued issued_;
  std::unique_ptr<cspcarrier::PeerProcess> peer_;
  base::Bytes maker_key_;
  std::vector<base::Bytes> keys_;
  // Has no path until SetUp sets one; Store treats an empty path as unusable.
  Store store_;
  int commands_ = 0;
};

TEST_F(UpdatePolicy, VerifyAcceptsOnlyTheCanonicalSignedForm) {
  const std::string products = R"({"product":"tw-link","minimum_allowed_release":4,)"
                               R"("recommended_release":6,"latest_url":"https://e.test/l"})";
  // "tw-desktop" sorts before "tw-link", so this list is in descending order although each entry
  // is valid by itself.
  const std::string link_first =
      R"({"product":"tw-link","minimum_allowed_release":1,"recommended_release":1,)"
      R"("latest_url":"https://e.test/l"},{"product":"tw-desktop","minimum_allowed_release":1,)"
      R"("recommended_release":1,"latest_url":"https://e.test/d"})";
  // Only the second entry names tw-desktop, so the edit gives two neighbours of the same name,
  // which the strict comparison refuses.
  const std::string link_twice = Replaced(link_first, "tw-desktop", "tw-link");
  const std::string unavailable = R"({"product":"tw-link","minimum_allowed_release":4,)"
                                  R"("recommended_release":6,"latest_url":"",)"
                                  R"("download_unavailable":true})";
  // One entry more than kMaxProducts.
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + products;
  struct Case {
    std::string name;
    std::string body;
    const base::Error* error;  // null: verifies
  };
  // Every body is signed by the maker, so the refusals come from the checks behind the signature.
  // An offset of +02:00 passes because it formats back to itself, while +00:00 is refused because
  // UTC has the single form "Z". Edits of "01T00:00:00Z" touch published_at alone. "recommended
  // below minimum" sets 3 against a minimum of 4. With download_unavailable false, the empty URL
  // has nothing left to excuse it.
  const std::vector<Case> cases = {
      {"canonical", Body(), nullptr},
      {"download unavailable", Body(7, unavailable), nullptr},
      {"download unavailable with a URL",
       Body(7, Replaced(unavailable, R"("latest_url":"")", R"("latest_url":"https://e.test/l")")),
       &ErrBody},
      {"download_unavailable false", Body(7, Replaced(unavailable, ":true", ":false")), &ErrBody},
      {"refresh equal to published",
       Replaced(Body(), "2026-12-02T00:00:00Z", "2026-12-01T00:00:00Z"), nullptr},
      {"refresh a second earlier", Replaced(Body(), "2026-12-02T00:00:00Z", "2026-11-30T23:59:59Z"),
       &ErrBody},
      {"time with a fraction", Replaced(Body(), "01T00:00:00Z", "01T00:00:00.5Z"), &ErrBody},
      {"UTC as an offset", Replaced(Body(), "01T00:00:00Z", "01T00:00:00+00:00"), &ErrBody},
      {"numeric offset", Replaced(Body(), "01T00:00:00Z", "01T02:00:00+02:00"), nullptr},
      {"tw-link before tw-desktop", Body(7, link_first), &ErrBody},
      {"tw-link twice", Body(7, link_twice), &ErrBody},
      {"unknown product", Body(7, Replaced(products, "tw-link", "tw-linked")), &ErrBody},
      {"seventeen products", Body(7, seventeen), &ErrBody},
      {"no product", Body(7, "-"), &ErrBody},
      {"revision 0", Body(0), &ErrBody},
      {"recommended below minimum", Body(7, Replaced(products, ":6,", ":3,")), &ErrBody},
      {"plain http", Body(7, Replaced(products, "https://", "http://x")), &ErrBody},
      {"white space", Replaced(Body(), R"("revision":7)", R"("revision": 7)"), &ErrBody},
      {"an extra member", Replaced(Body(), R"("revision":7)", R"("revision":7,"x":1)"), &ErrBody},
      {"keys reordered",
       Replaced(Body(), R"("format":"tarnwick-update-policy-v1","revision":7)",
                R"("revision":7,"format":"tarnwick-update-policy-v1")"),
       &ErrBody},
      {"unescaped ampersand", Replaced(Body(), "\\u0026", "&"), &ErrBody},
  };
  for (const Case& c : cases) {
    // Verify is called directly, since VerifyWithKeys would replace the specific error with
    // ErrManufacturerSignature.
    auto verified = Verify(base::AsBytes(Sign(c.body)), maker_key_);
    if (c.error == nullptr) {
      ASSERT_TRUE(verified) << c.name << ": " << verified.error().Message();
      EXPECT_EQ(base::AsText(verified->canonical_body), c.body) << c.name;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_TRUE(base::Is(verified.error(), *c.error))
          << c.name << ": " << verified.error().Message();
    }
  }
}

TEST_F(UpdatePolicy, TheEnvelopeItsEncodingsAndTheKeysAreChecked) {
  const std::string envelope = Sign(Body());
  Envelope parts;
  ASSERT_TRUE(jsonrecord::ReadStrict(envelope, parts));
  const std::string& body = parts.body;
  const std::string& signature = parts.signature;
  // 64 signature bytes in unpadded base64url: (64 * 4 + 2) / 3 = 86.
  ASSERT_EQ(signature.size(), 86u);
  std::string flipped = signature;
  // All six bits of a character in the middle carry data, so the altered text is still canonical
  // and gets as far as the signature check. Changing the last character could fail on its unused
  // bits instead.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string envelope;
    base::Bytes key;
    const base::Error* error;
  };
  // The errors follow the order of the steps in Verify: layout and key size first, then the body's
  // encoding, then the signature. Cutting the signature to 84 characters leaves well-formed
  // base64url of 63 bytes, so it is the exact size check that refuses it. The reordered envelope
  // holds the same members and differs only in its bytes.
  const std::vector<Case> cases = {
      {"a trailing line feed", envelope + "\n", maker_key_, &ErrEnvelope},
      {"keys reordered",
       Replaced(Replaced(envelope, R"({"format":"tarnwick-update-policy-envelope-v1",)", "{"), "}",
                R"(,"format":"tarnwick-update-policy-envelope-v1"})"),
       maker_key_, &ErrEnvelope},
      {"another format", Replaced(envelope, "envelope-v1", "envelope-v2"), maker_key_,
       &ErrEnvelope},
      {"a 31-byte key", envelope, base::Bytes(maker_key_.begin(), maker_key_.end() - 1),
       &ErrEnvelope},
      {"a padded body", Replaced(envelope, body, body + "="), maker_key_, &ErrEncoding},
      {"a body that is not base64url", Replaced(envelope, body, body + "+"), maker_key_,
       &ErrEncoding},
      {"a short signature", Replaced(envelope, signature, signature.substr(0, 84)), maker_key_,
       &ErrSignature},
      {"another signature", Replaced(envelope, signature, flipped), maker_key_, &ErrSignature},
      {"another key", envelope, Key(kOtherSeed), &ErrSignature},
  };
  for (const Case& c : cases) {
    auto verified = Verify(base::AsBytes(c.envelope), c.key);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_TRUE(base::Is(verified.error(), *c.error))
        << c.name << ": " << verified.error().Message();
  }
  EXPECT_FALSE(Verify({}, maker_key_));
  // One byte past the bound is refused on size alone, before any JSON is read.
  EXPECT_TRUE(
      base::Is(Verify(base::Bytes(kMaxEnvelopeBytes + 1, '{'), maker_key_).error(), ErrEnvelope));

  // Exactly one of the keys must verify.
  const std::vector<base::Bytes> other_then_maker = {Key(kOtherSeed), maker_key_};
  // A key that fails ahead of the right one doesn't matter, as only successes are counted.
  EXPECT_TRUE(VerifyWithKeys(base::AsBytes(envelope), other_then_maker));
  // These lists give two, zero and zero successes; each count other than one ends in the same
  // error.
  for (const std::vector<base::Bytes>& keys :
       {std::vector<base::Bytes>{maker_key_, maker_key_}, std::vector<base::Bytes>{Key(kOtherSeed)},
        std::vector<base::Bytes>{}}) {
    auto verified = VerifyWithKeys(base::AsBytes(envelope), keys);
    ASSERT_FALSE(verified);
    EXPECT_TRUE(base::Is(verified.error(), ErrManufacturerSignature));
  }
}

TEST_F(UpdatePolicy, TheDecisionComparesTheReleaseWithTheProductsEntry) {
  const Verified policy = Signed(Body());
  struct Case {
    std::string product;
    uint64_t current;
    std::string_view state;
  };
  // The rows sit on both sides of each threshold of tw-link: 3 is below the minimum, 4 equals it,
  // 5 is below the recommendation and 6 equals it. tw-mobile is a known product that this policy
  // doesn't list, tw-linked is not known at all, and release 0 is never judged.
  for (const Case& c : std::vector<Case>{{"tw-link", 3, kDiscouraged},
                                         {"tw-link", 4, kUpdateAvailable},
                                         {"tw-link", 5, kUpdateAvailable},
                                         {"tw-link", 6, kCurrent},
                                         {"tw-link", UINT64_MAX, kCurrent},
                                         {"tw-desktop", 2, kUpdateAvailable},
                                         {"tw-mobile", 9, kUnknown},
                                         {"tw-linked", 9, kUnknown},
                                         {"tw-link", 0, kUnknown}}) {
    const Decision d = policy.Decision(c.product, c.current);
    EXPECT_EQ(d.state, c.state) << c.product << " " << c.current;
    // The release asked about is echoed even when the state is unknown, while minimum and URL then
    // keep their empty defaults.
    EXPECT_EQ(d.current, c.current);
    const bool listed = c.state != kUnknown;
    EXPECT_EQ(d.minimum, listed ? (c.product == "tw-link" ? 4u : 2u) : 0u);
    EXPECT_EQ(d.latest_url.empty(), !listed);
  }
  EXPECT_EQ(policy.Decision("tw-link", 4).latest_url, "https://example.test/link?a=1&b=2");
}

TEST_F(UpdatePolicy, TheStoreNeverTakesAnOlderOrSubstitutedPolicy) {
  const Verified seven = Signed(Body(7));
  const Verified five = Signed(Body(5));
  // Properly signed with the same revision as `seven`, but with one character of a URL changed, so
  // only the comparison of envelope bytes can tell them apart.
  const Verified other_seven = Signed(Replaced(Body(7), "link?a=1", "link?a=2"));
  const Verified eight = Signed(Body(8));

  // No file exists yet.
  EXPECT_TRUE(base::Is(store_.LoadWithKeys(keys_).error(), ErrStateUnknown));
  ASSERT_TRUE(store_.ReplaceWithKeys(keys_, seven));
  EXPECT_EQ(StoredBytes(), std::string(base::AsText(seven.envelope)));
  // A write renames a new file onto the path, so comparing inode numbers later shows whether one
  // took place, even if the bytes are equal.
  struct stat before {};
  ASSERT_EQ(::stat(store_.path.c_str(), &before), 0);
  // The mode comes from the creation of the temporary file and survives the rename.
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  EXPECT_TRUE(base::Is(store_.ReplaceWithKeys(keys_, five).error(), ErrRollback));
  EXPECT_TRUE(base::Is(store_.ReplaceWithKeys(keys_, other_seven).error(), ErrSubstitution));
  ASSERT_TRUE(store_.ReplaceWithKeys(keys_, seven));  // the same bytes: nothing written
  struct stat after {};
  ASSERT_EQ(::stat(store_.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(StoredBytes(), std::string(base::AsText(seven.envelope)));

  // A temporary file in the way fails the write, and the stored policy stays; the leftover is
  // removed, so the next write goes through.
  const std::string temporary = store_.path + ".tmp-" + std::to_string(::getpid());
  std::ofstream(temporary) << "in the way";
  // Creation is exclusive, so the existing file makes it fail; WriteStore then removes that file
  // but doesn't retry within the same call.
  EXPECT_FALSE(store_.ReplaceWithKeys(keys_, eight));
  EXPECT_EQ(StoredBytes(), std::string(base::AsText(seven.envelope)));
  EXPECT_FALSE(fs::exists(temporary));
  ASSERT_TRUE(store_.ReplaceWithKeys(keys_, eight));
  EXPECT_EQ(store_.LoadWithKeys(keys_)->body.revision, 8u);
  EXPECT_FALSE(fs::exists(temporary));

  // Candidates and stores that cannot be.
  EXPECT_TRUE(base::Is(store_.ReplaceWithKeys(keys_, Verified{}).error(), ErrCandidate));
  EXPECT_TRUE(base::Is(Store{}.ReplaceWithKeys(keys_, eight).error(), ErrCandidate));
  EXPECT_TRUE(base::Is(Store{dir_.path() + "/none/p.json"}.ReplaceWithKeys(keys_, eight).error(),
                       ErrDirectory));
  const std::vector<base::Bytes> other = {Key(kOtherSeed)};
  // The candidate is verified again under the keys given here, even though it verified earlier,
  // and that error reaches the caller as it is. LoadWithKeys folds the same failure into
  // ErrStateUnknown.
  EXPECT_TRUE(base::Is(store_.ReplaceWithKeys(other, eight).error(), ErrManufacturerSignature));
  EXPECT_TRUE(base::Is(store_.LoadWithKeys(other).error(), ErrStateUnknown));

  // A link to a valid policy, an empty file and a directory are no stored policy.
  const std::string link = dir_.path() + "/link.json";
  // The target is valid, so the refusal is due to the link itself, which the open doesn't follow.
  fs::create_symlink(store_.path, link);
  EXPECT_TRUE(base::Is(Store{link}.LoadWithKeys(keys_).error(), ErrStateUnknown));
  // Constructing the stream creates the file, and nothing is written to it.
  std::ofstream(dir_.path() + "/empty.json");
  EXPECT_TRUE(
      base::Is(Store{dir_.path() + "/empty.json"}.LoadWithKeys(keys_).error(), ErrStateUnknown));
  EXPECT_TRUE(base::Is(Store{dir_.path()}.LoadWithKeys(keys_).error(), ErrStateUnknown));
}

TEST_F(UpdatePolicy, CheckFetchesStoresAndDecidesFromTheStoredPolicy) {
  // Nothing stored and the maker answers 404: the decision is unknown.
  CheckResult none = Fetch();
  EXPECT_EQ(none.decision.state, kUnknown);
  // The release asked about is reported although no policy could judge it.
  EXPECT_EQ(none.decision.current, 4u);
  ASSERT_TRUE(none.fetch_error);
  EXPECT_TRUE(base::Is(*none.fetch_error, ErrHTTPResponse));
  // The maker prints the line before it answers, but its output reaches us on its own path.
  EXPECT_TRUE(peer_->child->WaitForStdout(
      [](const std::string& out) {
        return out.find("get /tarnwick/update-policy-v1.json application/json\n") !=
               std::string::npos;
      },
      nativestream::kServerBound));

  const std::string seven = Sign(Body(7));
  Serve(200, seven);
  CheckResult fetched = Fetch();
  EXPECT_FALSE(fetched.fetch_error) << fetched.fetch_error->Message();
  EXPECT_TRUE(fetched.from_network);
  EXPECT_EQ(fetched.revision, 7u);
  EXPECT_EQ(fetched.published_at, "2026-12-01T00:00:00Z");
  EXPECT_EQ(fetched.refresh_after, "2026-12-02T00:00:00Z");
  // Release 4 reaches the minimum of 4 but not the recommended 6.
  EXPECT_EQ(fetched.decision.state, kUpdateAvailable);
  EXPECT_EQ(fetched.decision.recommended, 6u);
  EXPECT_EQ(StoredBytes(), seven);

  // The same bytes again: stored already, nothing written.
  struct stat before {};
  ASSERT_EQ(::stat(store_.path.c_str(), &before), 0);
  CheckResult again = Fetch();
  // from_network tells that the fetched policy was accepted, and stays true when the store had
  // nothing to write.
  EXPECT_TRUE(again.from_network);
  EXPECT_FALSE(again.fetch_error);
  struct stat after {};
  ASSERT_EQ(::stat(store_.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // An older policy, a redirect, an oversized body and an empty one: revision 7 still decides.
  Serve(200, Sign(Body(5)));
  CheckResult older = Fetch();
  ASSERT_TRUE(older.fetch_error);
  // Revision 5 is correctly signed and fails only against the stored revision 7. The result then
  // describes the stored policy, with from_network false.
  EXPECT_TRUE(base::Is(*older.fetch_error, ErrRollback));
  EXPECT_FALSE(older.from_network);
  EXPECT_EQ(older.revision, 7u);
  EXPECT_EQ(older.decision.state, kUpdateAvailable);
  // The redirect is reported as an unacceptable response instead of being followed.
  Ask("redirect", "served");
  EXPECT_TRUE(base::Is(*Fetch().fetch_error, ErrHTTPResponse));
  // One byte more than an envelope may have, so the response is refused for its size before its
  // content matters.
  Serve(200, std::string(kMaxEnvelopeBytes + 1, ' '));
  CheckResult oversized = Fetch();
  EXPECT_TRUE(base::Is(*oversized.fetch_error, ErrResponse));
  EXPECT_EQ(oversized.revision, 7u);
  Serve(200, "");
  EXPECT_TRUE(base::Is(*Fetch().fetch_error, ErrResponse));
  // The newer revision 9 doesn't help: the trailing line feed breaks the single byte form. Verify
  // would say ErrEnvelope, but the check goes through the key list, which reports
  // ErrManufacturerSignature.
  Serve(200, Sign(Body(9)) + "\n");
  EXPECT_TRUE(base::Is(*Fetch().fetch_error, ErrManufacturerSignature));
  EXPECT_EQ(StoredBytes(), seven);
}

// The maker reads the request and never answers: the exchange ends when its bound has passed on
// the continuous clock, and the stored policy still decides.
TEST_F(UpdatePolicy, AnUnansweredExchangeEndsAtItsBound) {
  const std::string seven = Sign(Body(7));
  Serve(200, seven);
  // Puts revision 7 in the store, which is what the decision falls back on after the exchange
  // below is given up.
  ASSERT_TRUE(Fetch().from_network);
  Ask("stall", "served");
  // Kept by the test, unlike the clock in Fetch, so that time can be moved by hand.
  auto clock = std::make_shared<continuous::FakeClock>();
  auto client = NewHTTPSClient(clock, &clock_);
  const std::string url = "https://127.0.0.1:" + std::to_string(peer_->port) + "/stalled";
  // Check blocks until the exchange ends, and here that takes an advance of the clock, so it has
  // to run on another thread.
  auto checked = std::async(std::launch::async, [&] {
    return Check(base::Context::Background(), client.get(), url, store_, keys_, "tw-link", 4);
  });
  // Waiting for the request line proves that the connection was made and the request read, so the
  // test covers a missing answer and not a failed connection.
  ASSERT_TRUE(peer_->child->WaitForStdout(
      [](const std::string& out) { return out.find("get /stalled ") != std::string::npos; },
      nativestream::kServerBound));
  // The timer has to be pending before the clock moves; an earlier advance would not count towards
  // it, and the exchange would go on waiting.
  ASSERT_TRUE(clock->WaitForPending({kExchangeBound}));
  clock->Advance(kExchangeBound);
  const CheckResult result = checked.get();
  ASSERT_TRUE(result.fetch_error);
  EXPECT_FALSE(result.from_network);
  EXPECT_EQ(result.revision, 7u);
  EXPECT_EQ(result.decision.state, kUpdateAvailable);
  EXPECT_EQ(StoredBytes(), seven);
}

TEST_F(UpdatePolicy, CheckRefusesItsInputsBeforeAnyTraffic) {
  auto client = NewHTTPSClient(std::make_shared<continuous::FakeClock>(), &clock_);
  const std::string url = "https://127.0.0.1:" + std::to_string(peer_->port) + "/p";
  // A named vector, because Case holds only a span and a temporary list would be gone by the time
  // the loop reads it.
  const std::vector<base::Bytes> no_keys;
  struct Case {
    std::string name;
    HTTPClient* client;
    std::string url;
    std::span<const base::Bytes> keys;
    std::string product;
    uint64_t current;
    const base::Error* error;
  };
  // Each row spoils one argument and leaves the others usable, so the error can be put down to
  // that argument. Missing or unknown inputs give ErrCheckUnavailable, while a URL that is present
  // but unacceptable gives ErrURL.
  const std::vector<Case> cases = {
      {"no client", nullptr, url, keys_, "tw-link", 4, &ErrCheckUnavailable},
      {"no URL", client.get(), "", keys_, "tw-link", 4, &ErrCheckUnavailable},
      {"no keys", client.get(), url, no_keys, "tw-link", 4, &ErrCheckUnavailable},
      {"unknown product", client.get(), url, keys_, "tw-links", 4, &ErrCheckUnavailable},
      {"release 0", client.get(), url, keys_, "tw-link", 0, &ErrCheckUnavailable},
      {"plain http", client.get(), "http://127.0.0.1/p", keys_, "tw-link", 4, &ErrURL},
      {"user information", client.get(), "https://u:p@127.0.0.1/p", keys_, "tw-link", 4, &ErrURL},
      {"no host", client.get(), "https:///p", keys_, "tw-link", 4, &ErrURL},
      {"not a URL", client.get(), "https://[x/p", keys_, "tw-link", 4, &ErrURL},
  };
  for (const Case& c : cases) {
    CheckResult result =
        Check(base::Context::Background(), c.client, c.url, store_, c.keys, c.product, c.current);
    ASSERT_TRUE(result.fetch_error) << c.name;
    EXPECT_TRUE(base::Is(*result.fetch_error, *c.error)) << c.name;
    // Nothing was stored in this test, so there is no earlier policy to decide from.
    EXPECT_EQ(result.decision.state, kUnknown);
    EXPECT_FALSE(result.from_network);
  }
  // The peer prints a line starting with "get " for a request it receives, so its absence shows
  // that no case reached the server.
  EXPECT_EQ(peer_->child->Stdout().find("get "), std::string::npos);

  // No answer at all (nothing listens) and no store: the transport's error, decision unknown.
  CheckResult unreachable = Fetch("https://127.0.0.1:1/p");
  // Only the presence of an error is checked, since its kind depends on the transport.
  ASSERT_TRUE(unreachable.fetch_error);
  EXPECT_EQ(unreachable.decision.state, kUnknown);
}

}  // namespace
}  // namespace cspupdatepolicy
