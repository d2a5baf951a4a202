/*
 * Pins down the wire's formats: the JSON packets, the binary chunks, the base64 inside packets,
 * the rules for a valid offer and the manifest digest. The tests compare exact text where both
 * ends must agree on it, and use tables of single deviations where input has to be refused.
 * TestOffer and the two fixed ids supply a valid starting offer that the cases then alter.
 */
#include "stream-tools/internal/filetransfer/wire_packet.h"

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/jsonrecord/tree.h"
#include "base/primitives/hash.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace filetransfer {
namespace {

const std::string kId(32, 'a');
const std::string kId2(32, 'b');

// Builds an offer that passes validation when the id is 32 hex digits and the name is a plain one.
// The packet test expects its values as text: the time becomes 2024-03-01T10:00:00.5Z and the
// octal mode 0644 becomes 420.
ClipboardOffer TestOffer(const std::string& id, const std::string& name) {
  ClipboardOffer offer;
  offer.id = id;
  offer.name = name;
  offer.size = 5;
  offer.modified = Time::Utc(1709287200, 500000000);
  offer.mode = 0644;
  offer.filtered_fetch = true;
  return offer;
}

// Checks each packet both ways against literal JSON, so a change in key order, in key spelling or
// in which empty members are left out shows up here. The hello packet shows that an empty id is
// still written, while its other empty members are omitted.
TEST(WirePacketTest, PacketsAreWrittenInRecordOrder) {
  struct Case {
    WirePacket packet;
    std::string json;
  };
  WirePacket offer{
      .kind = "offer", .id = kId, .offer = TestOffer(kId, "a.txt"), .request_ids = true};
  WirePacket request{.kind = "request", .id = kId2, .offer_id = kId, .skip_paths = {"x/y"}};
  WirePacket chunk{.kind = "chunk", .id = kId2, .offset = 3, .data = {'a', 'b'}};
  StreamResult totals{.bytes = 1536, .entries = 2};
  // Only the first byte is set, so the expected digest is an array of numbers starting with 255
  // and followed by zeros, not a base64 or hex string.
  totals.sha256[0] = 255;
  WirePacket end{.kind = "end", .id = kId2, .result = totals};
  WirePacket hello{.kind = "hello", .enabled = true, .offer_ack = true, .binary_chunks = true};
  WirePacket rpc{.kind = "rpc", .id = kId, .method = "list", .payload = {R"({"path":"/"})"}};
  const std::string zeros = ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  const std::vector<Case> cases = {
      {offer, R"({"kind":"offer","id":")" + kId + R"(","offer":{"id":")" + kId +
                  R"(","name":"a.txt","size":5,"modified":"2024-03-01T10:00:00.5Z",)"
                  R"("accessed":"0001-01-01T00:00:00Z","mode":420,"filteredFetch":true},)"
                  R"("requestIDs":true})"},
      {request, R"({"kind":"request","id":")" + kId2 + R"(","offerID":")" + kId +
                    R"(","skipPaths":["x/y"]})"},
      {chunk, R"({"kind":"chunk","id":")" + kId2 + R"(","offset":3,"data":"YWI="})"},
      {end, R"({"kind":"end","id":")" + kId2 + R"(","result":{"Bytes":1536,"SHA256":[255)" + zeros +
                R"(],"Entries":2}})"},
      {hello, R"({"kind":"hello","id":"","enabled":true,"offerAck":true,"binaryChunks":true})"},
      {rpc, R"({"kind":"rpc","id":")" + kId + R"(","method":"list","payload":{"path":"/"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodePacket(c.packet), c.json);
    base::Result<WirePacket> back = DecodePacket(c.json);
    ASSERT_TRUE(back) << c.json;
    // Decoding alone could lose a member without an error; writing the decoded packet again proves
    // that everything in the text was kept.
    EXPECT_EQ(EncodePacket(*back), c.json);
  }
}

TEST(WirePacketTest, ReadsLenientlyAndRefusesWrongTypes) {
  // One input covers several allowances: keys match whatever their case, unknown keys are skipped,
  // text after the first value is ignored, and a null payload is kept as the text "null" instead
  // of counting as absent.
  base::Result<WirePacket> p = DecodePacket(
      R"({"KIND":"rpc-result","Id":"x","unknown":[1],"payload":null,"ERROR":"boom"} trailing)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "rpc-result");
  EXPECT_EQ(p->id, "x");
  EXPECT_EQ(p->error, "boom");
  EXPECT_EQ(p->payload.text, "null");

  // Each input breaks one rule: no value at all, a wrong outer or member type, a negative offset,
  // base64 without padding or with a foreign character, an unreadable time, a digest of two
  // numbers, or items nested three levels deep.
  for (const char* bad : {
           "",
           "[]",
           R"({"kind":1})",
           R"({"offset":-1})",
           R"({"data":"YWI"})",
           R"({"data":"Y!I="})",
           R"({"offer":[]})",
           R"({"offer":{"size":"1"}})",
           R"({"offer":{"modified":"yesterday"}})",
           R"({"result":{"SHA256":[1,2]}})",
           R"({"skipPaths":[1]})",
           R"({"enabled":"yes"})",
           R"({"offer":{"items":[{"items":[{"items":[{}]}]}]}})",
       }) {
    EXPECT_FALSE(DecodePacket(bad)) << bad;
  }
}

// A peer's payload nested deeper than any call needs is refused with its packet: writing it out
// again for the handler used to exhaust the stack.
TEST(WirePacketTest, RefusesAPayloadNestedBeyondTheBound) {
  // Wraps a payload of the given number of nested arrays. Depth 31 gives 31 opening and 31 closing
  // brackets, hence the 62 characters expected below; depth 32 is the first one refused.
  const auto nested = [](size_t depth) {
    return R"({"kind":"rpc-event","payload":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  base::Result<WirePacket> shallow = DecodePacket(nested(31));
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->payload.text.size(), 62u);
  EXPECT_FALSE(DecodePacket(nested(32)));
  // A depth far past the bound has to come back as an ordinary refusal, so the check must act
  // before recursion can use up the stack.
  EXPECT_FALSE(DecodePacket(nested(200000)));
}

TEST(WirePacketTest, BinaryChunksCarryIdOffsetAndBytes) {
  const base::Bytes data = {1, 2, 3};
  // The eight bytes of this offset all differ, so a swapped, dropped or truncated byte would
  // change the decoded number.
  base::Bytes message = EncodeBinaryChunk(kId, 0x0102030405060708, data);
  std::optional<BinaryChunk> chunk = DecodeBinaryChunk(message);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->id, kId);
  EXPECT_EQ(chunk->offset, 0x0102030405060708u);
  EXPECT_EQ(base::Bytes(chunk->data.begin(), chunk->data.end()), data);
  // Cuts the message to 41 bytes, which leaves seven where the offset needs eight. A chunk with an
  // incomplete header is refused, not read past its end.
  message.resize(2 + 32 + 7);
  EXPECT_FALSE(DecodeBinaryChunk(message));
  EXPECT_FALSE(DecodeBinaryChunk(base::Bytes{'X', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WirePacketTest, Base64IsStandardAndPadded) {
  // The lengths cover each padding case, and the bytes fb ff encode to "+/8=", which uses both
  // characters that differ from the URL-safe alphabet. The same value spelled "-_8=" is refused
  // below.
  for (auto [plain, text] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}}) {
    const base::Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes);
  }
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "-_8="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

// Starts from a valid offer with two items and applies one change per case to a fresh copy, so a
// verdict depends on that change alone.
TEST(ValidClipboardOfferTest, Cases) {
  ClipboardOffer top = TestOffer(kId, "Auswahl");
  top.items = {TestOffer(kId2, "a"), TestOffer(std::string(32, 'c'), "b")};
  struct Case {
    const char* name;
    void (*change)(ClipboardOffer&);
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](ClipboardOffer&) {}, true},
      {"upper-case id", [](ClipboardOffer& o) { o.id = std::string(32, 'A'); }, true},
      {"short id", [](ClipboardOffer& o) { o.id.pop_back(); }, false},
      {"non-hex id", [](ClipboardOffer& o) { o.id[0] = 'g'; }, false},
      {"1 TiB", [](ClipboardOffer& o) { o.size = kMaxOfferBytes; }, true},
      {"over 1 TiB", [](ClipboardOffer& o) { o.size = kMaxOfferBytes + 1; }, false},
      {"negative", [](ClipboardOffer& o) { o.size = -1; }, false},
      {"empty name", [](ClipboardOffer& o) { o.name.clear(); }, false},
      {"dot name", [](ClipboardOffer& o) { o.items[0].name = ".."; }, false},
      {"slash", [](ClipboardOffer& o) { o.items[1].name = "a/b"; }, false},
      {"nul", [](ClipboardOffer& o) { o.name = std::string("a\0b", 3); }, false},
      {"fingerprint", [](ClipboardOffer& o) { o.manifest_sha256 = std::string(64, 'f'); }, true},
      {"short fingerprint", [](ClipboardOffer& o) { o.manifest_sha256 = "ab"; }, false},
      {"nested items", [](ClipboardOffer& o) { o.items[0].items = {TestOffer(kId, "x")}; }, false},
      {"repeated item id", [](ClipboardOffer& o) { o.items[1].id = kId2; }, false},
      {"item repeats top id", [](ClipboardOffer& o) { o.items[1].id = kId; }, false},
  };
  for (const Case& c : cases) {
    ClipboardOffer offer = top;
    c.change(offer);
    EXPECT_EQ(validClipboardOffer(offer), c.valid) << c.name;
  }
  ClipboardOffer many = TestOffer(kId, "many");
  // Ids count up from 1 because a repeated id would be refused for a different reason. Each is
  // padded to 32 hex digits, and the buffer has one more place for the terminating zero. With 1001
  // items the offer is refused; with one removed, 1000 pass.
  for (int i = 0; i < 1001; ++i) {
    char id[33];
    snprintf(id, sizeof id, "%032x", i + 1);
    many.items.push_back(TestOffer(id, "f"));
  }
  EXPECT_FALSE(validClipboardOffer(many));
  many.items.pop_back();
  EXPECT_TRUE(validClipboardOffer(many));
}

// Guards against a digest that ignores part of an entry: each change alters one member of one
// entry and must give a different digest, while equal entries give the same 64 hex digits.
TEST(ManifestFingerprintTest, EqualEntriesAgreeAndEveryMemberCounts) {
  ManifestEntry base{.path = ".", .directory = true, .size = 0};
  base.metadata.modified = Time::Utc(1709287200, 0);
  base.metadata.mode = 0755;
  ManifestEntry file{.path = "a.txt", .size = 3};
  const std::vector<ManifestEntry> entries = {base, file};
  base::Result<std::string> digest = manifestFingerprint(entries);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(*manifestFingerprint(entries), *digest);
  std::vector<void (*)(std::vector<ManifestEntry>&)> changes = {
      [](std::vector<ManifestEntry>& e) { e[1].path = "b.txt"; },
      [](std::vector<ManifestEntry>& e) { e[1].size = 4; },
      [](std::vector<ManifestEntry>& e) { e[0].directory = false; },
      [](std::vector<ManifestEntry>& e) { e[0].metadata.mode = 0700; },
      [](std::vector<ManifestEntry>& e) { e[1].metadata.hidden = true; },
      [](std::vector<ManifestEntry>& e) { e[1].metadata.accessed = Time::Utc(1, 0); },
  };
  for (auto change : changes) {
    std::vector<ManifestEntry> changed = entries;
    change(changed);
    EXPECT_NE(*manifestFingerprint(changed), *digest);
  }
  // The digest is of the text the manifest page carries, so a decoded page fingerprints alike.
  ManifestPage page{.offer_id = kId, .entries = entries, .total = 2, .next = 2};
  base::Result<ManifestPage> back = DecodeManifestPage(ManifestPageJson(page));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, page);
  EXPECT_EQ(*manifestFingerprint(back->entries), *digest);
}

// The digest is of the list as the service's writer gives it, whatever a path holds: the
// conventional writer that most entries are written with must not change it.
TEST(ManifestFingerprintTest, IsTheDigestOfTheServiceWritersList) {
  // These paths hold the characters on which JSON writers tend to differ: markup signs, non-ASCII
  // letters, control characters, the line separator, an invalid UTF-8 byte, and quotes with
  // backslashes. One literal is split because a hex escape would otherwise take in the following
  // "b" or "e".
  for (const char* path : {"a.txt", "a&b<c>.txt",
                           "\xc3\x9c"
                           "bergr\xc3\xb6\xc3\x9f"
                           "e",
                           "tab\tname", "del\x7f", "sep\xe2\x80\xa8", "bad\xff", "q\"b\\s"}) {
    ManifestEntry entry{.path = path, .size = 1};
    entry.metadata.modified = Time::Utc(1709287200, 123456789);
    entry.metadata.hidden = true;
    // The repeated entry makes the digest cover the separators between entries as well as the text
    // of one record.
    const std::vector<ManifestEntry> entries = {ManifestEntry{.path = ".", .directory = true},
                                                entry, entry};
    jsonrecord::Tree list = jsonrecord::Tree::array();
    for (const ManifestEntry& e : entries) list.push_back(jsonrecord::ToTree(e));
    const std::string text = jsonrecord::Encode(list);
    EXPECT_EQ(*manifestFingerprint(entries),
              base::HexEncode(primitives::Sha256(base::AsBytes(text))))
        << path;
  }
}

}  // namespace
}  // namespace filetransfer
