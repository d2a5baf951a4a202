// Bulk messages, the file source and receive store, and two ends of a transfer over the Link
// application client after a real login against the test Companion.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspapplication/client.h"
#include "companion-e2ee/cspapplication/logged_in_pair.h"
#include "companion-e2ee/cspapplication/test_support.h"
#include "companion-e2ee/cspbulk/controller.h"
#include "companion-e2ee/cspbulk/file_transfer.h"
#include "companion-e2ee/cspbulk/message.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/companion/application/application_companion.h"

namespace cspbulk {
namespace {

using cspapplication::testing::Text;

// Sixteen characters, one more than the 15 that the validation table shows refused.
const std::string kID = "transfer-0000001";

base::Bytes Digest(base::ByteSpan data) {
  const auto d = primitives::Sha256(data);
  return base::Bytes(d.begin(), d.end());
}

// The default digest is 32 bytes of 1 and belongs to no content; tests that go on to the store
// pass the real one. Other cases reuse this message by changing its Kind.
Message Open(uint64_t total = 5, base::Bytes digest = base::Bytes(32, 1)) {
  return Message{.Kind = kOpen,
                 .TransferID = kID,
                 .Direction = kUpload,
                 .TotalSize = total,
                 .SHA256 = std::move(digest)};
}

// The total size and digest stay unset, as a chunk carries an offset and data but neither of
// those.
Message Chunk(uint64_t offset, size_t size) {
  return Message{.Kind = kChunk,
                 .TransferID = kID,
                 .Direction = kUpload,
                 .Offset = offset,
                 .Data = base::SecureBytes(size, 'x')};
}

// Takes each message through Validate, Encode and EncodeTo and expects the same text from all
// three, so a message that fails validation cannot be encoded either. What does encode must decode
// back to an equal message.
TEST(BulkMessage, ValidationTable) {
  struct Case {
    const char* name;
    Message message;
    const char* want;
  };
  Message short_id = Open();
  short_id.TransferID = std::string(15, 'a');
  Message long_id = Open();
  long_id.TransferID = std::string(128, 'a');
  Message open_31 = Open(5, base::Bytes(31, 1));
  Message open_offset = Open();
  open_offset.Offset = 1;
  Message finish_data = Open();
  finish_data.Kind = kFinish;
  finish_data.Data = {1};
  Message empty_file = Open(0);
  Message cancel{.Kind = kCancel,
                 .TransferID = kID,
                 .Direction = kDownload,
                 .CancelCode = "deadline_exceeded"};
  Message cancel_size = cancel;
  cancel_size.TotalSize = 1;
  Message cancel_code = cancel;
  cancel_code.CancelCode = "bored";
  Message kind_7 = Open();
  kind_7.Kind = 7;
  // The bounds are tried on both sides. A chunk is limited by where it ends as well as by its
  // length: 10 bytes at kMaxSize - 10 end exactly on the limit and pass, 11 bytes from the same
  // offset end one past it and fail.
  const Case cases[] = {
      {"open", Open(), "ok"},
      {"15 id", short_id, "bulk transfer identity or bounds rejected"},
      {"128 id", long_id, "ok"},
      {"49152 chunk", Chunk(0, kMaxChunk), "ok"},
      {"49153 chunk", Chunk(0, kMaxChunk + 1), "bulk chunk message rejected"},
      {"empty chunk", Chunk(0, 0), "bulk chunk message rejected"},
      {"chunk to 2^40", Chunk(kMaxSize - 10, 10), "ok"},
      {"chunk past 2^40", Chunk(kMaxSize - 10, 11), "bulk chunk message rejected"},
      {"open 31", open_31, "bulk open message rejected"},
      {"open offset", open_offset, "bulk open message rejected"},
      {"finish data", finish_data, "bulk terminal message rejected"},
      {"empty file", empty_file, "ok"},
      {"cancel", cancel, "ok"},
      {"cancel size", cancel_size, "bulk cancel message rejected"},
      {"cancel code", cancel_code, "bulk cancel message rejected"},
      {"kind 7", kind_7, "bulk message kind rejected"},
  };
  // One encoder serves the whole table, so that what it keeps from a message never reaches the
  // next one's bytes.
  MessageEncoder reused;
  // And one message is decoded into, in turn, as the client's read loop does.
  Message decoded_into;
  for (const Case& c : cases) {
    EXPECT_EQ(Text(Validate(c.message)), c.want) << c.name;
    auto encoded = Encode(c.message);
    EXPECT_EQ(Text(encoded), c.want) << c.name;
    // The marker byte shows that EncodeTo appends. On success the encoding follows it, and on
    // failure the buffer must still hold just this byte, with no half-written message behind it.
    base::SecureBytes appended = {0xAB};
    EXPECT_EQ(Text(reused.EncodeTo(c.message, appended)), c.want) << c.name;
    if (encoded) {
      EXPECT_EQ(base::Bytes(appended.begin() + 1, appended.end()), *encoded) << c.name;
      auto decoded = Decode(*encoded);
      ASSERT_EQ(Text(decoded), "ok") << c.name;
      EXPECT_EQ(*decoded, c.message) << c.name;
      // Fields of the previous message must not survive. The 10-byte chunk is decoded over the
      // 49152-byte one, and the cancel, which has no digest, over the empty file's open, which has
      // one; a leftover in either would break the comparison below.
      ASSERT_EQ(Text(DecodeTo(*encoded, decoded_into)), "ok") << c.name;
      EXPECT_EQ(decoded_into, c.message) << c.name;
    } else {
      EXPECT_EQ(appended, base::SecureBytes{0xAB}) << c.name;
    }
  }
  // The accepted codes are a closed set: these pass, while "bored" was refused in the table.
  for (const char* code : {"io_failed", "session_closed", "source_changed", "caller_cancelled",
                           "integrity_failed", "deadline_exceeded"}) {
    EXPECT_TRUE(validCancelCode(code)) << code;
  }
}

// Takes a Python dict literal and returns its canonical CBOR as hex. The literal lands inside a
// single-quoted shell argument, so it must hold no single quote; its strings use double quotes.
// Without the interpreter or the cbor2 module the output is empty, which equals no message's
// encoding.
std::string Cbor2(const std::string& map) {
  const std::string command =
      "/usr/bin/python3 -c 'import cbor2,sys; sys.stdout.write(cbor2.dumps(" + map +
      ", canonical=True).hex())'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(BulkMessage, EncodingsMatchAnIndependentEncoder) {
  // A zero total size leaves key 7 out.
  EXPECT_EQ(base::HexEncode(*Encode(Open(0, base::Bytes(32, 1)))),
            Cbor2("{1:1,2:\"link_bulk_v1\",3:1,4:\"" + kID + "\",5:1,8:bytes([1]*32)}"));
  // Key 6 holds the offset 7 and key 9 the two data bytes. Keys 7 and 8 are missing because the
  // size is zero and the digest empty.
  EXPECT_EQ(base::HexEncode(*Encode(Chunk(7, 2))),
            Cbor2("{1:1,2:\"link_bulk_v1\",3:2,4:\"" + kID + "\",5:1,6:7,9:b\"xx\"}"));
  // Both maps have the form of a cancel, with one value changed: the name under key 2 in the
  // first, the number under key 1 in the second. Either change is enough for a refusal.
  for (const std::string& bad : std::vector<std::string>{
           "{1:1,2:\"link_bulk_v2\",3:4,4:\"" + kID + "\",5:1,10:\"io_failed\"}",
           "{1:2,2:\"link_bulk_v1\",3:4,4:\"" + kID + "\",5:1,10:\"io_failed\"}"}) {
    EXPECT_EQ(Text(Decode(*base::HexDecode(Cbor2(bad)))), "bulk message contract rejected");
  }
  // An empty or null byte string is no message's exact encoding: an absent one is.
  Message into = Chunk(0, 5);
  for (const std::string& bad :
       std::vector<std::string>{"{1:1,2:\"link_bulk_v1\",3:2,4:\"" + kID + "\",5:1,6:7,9:b\"\"}",
                                "{1:1,2:\"link_bulk_v1\",3:2,4:\"" + kID + "\",5:1,6:7,9:None}",
                                "{1:1,2:\"link_bulk_v1\",3:3,4:\"" + kID + "\",5:1,7:1,8:None}"}) {
    EXPECT_EQ(Text(DecodeTo(*base::HexDecode(Cbor2(bad)), into)), "bulk message encoding rejected")
        << bad;
    // The message went in with five data bytes, so finding it empty shows that a failed decode
    // leaves nothing of an earlier message for the caller to mistake for new content.
    EXPECT_TRUE(into.Data.empty() && into.SHA256.empty()) << bad;
  }
  // One byte over the limit gets an error of its own, distinct from the contract and encoding
  // refusals above.
  EXPECT_EQ(Text(Decode(base::Bytes(kMaxEncodedMessage + 1, 0xA0))),
            "bounded bulk message required");
}

// A private scratch folder for one test.
class Scratch {
 public:
  Scratch() {
    // mkdtemp fills in the X characters in place, so it needs a writable buffer. It returns a
    // pointer into that buffer, which path_ copies before the buffer goes away.
    std::string pattern = ::testing::TempDir() + "bulk-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  // Writing a name a second time truncates and refills the same file, which the changed-source
  // test relies on. The temporary stream closes at the end of its statement, so the content is
  // complete when the path is returned.
  std::string Write(const std::string& name, const base::Bytes& content) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), content.size());
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Byte i is i * 31 + 7 modulo 256, giving 7, 38, 69 and, at i = 9, 286 - 256 = 30. Neighbouring
// bytes differ, so data shifted by one byte does not match.
base::Bytes Pattern(size_t size) {
  base::Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

TEST(BulkFiles, PrepareRefusesWhatIsNotARegularBoundedFile) {
  Scratch scratch;
  const std::string file = scratch.Write("a", Pattern(10));
  // The link points at a file that is itself acceptable, so the refusal below is due to the link
  // and not to its target.
  ASSERT_EQ(::symlink(file.c_str(), (scratch.path() + "/link").c_str()), 0);
  EXPECT_EQ(Text(PrepareFile(scratch.path() + "/link", kID, kUpload, 100)),
            "regular bounded bulk source required");
  EXPECT_EQ(Text(PrepareFile(scratch.path(), kID, kUpload, 100)),
            "regular bounded bulk source required");
  // The file has 10 bytes: a limit of 9 refuses it and a limit of 10, further down, accepts it. A
  // limit of 0 is refused with a different text, as a bad argument and not as a bad file.
  EXPECT_EQ(Text(PrepareFile(file, kID, kUpload, 9)), "regular bounded bulk source required");
  EXPECT_EQ(Text(PrepareFile(file, kID, kUpload, 0)), "bounded bulk source required");
  auto prepared = PrepareFile(file, kID, kUpload, 10);
  ASSERT_EQ(Text(prepared), "ok");
  EXPECT_EQ((*prepared)->manifest().SHA256, Digest(Pattern(10)));
  EXPECT_EQ((*prepared)->manifest().String(), kID + " 10 bytes");
}

// The caller's context ends after the open: the stream tells the peer so, and that telling is
// bounded on the clock handed in, not on the caller's context, which has ended already.
TEST(BulkFiles, TheCancelOfAStoppedStreamIsBoundedOnTheClockHandedIn) {
  Scratch scratch;
  auto prepared = PrepareFile(scratch.Write("a", Pattern(10)), kID, kUpload, 10);
  ASSERT_EQ(Text(prepared), "ok");
  auto clock = std::make_shared<continuous::FakeClock>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::vector<std::pair<Kind, std::string>> sent;
  // Plays the peer. The open succeeds at once; the cancel lets the fake clock run to one
  // nanosecond short of two seconds, where its context must still be live, and then over the edge,
  // where it must be done.
  auto send = [&](const base::Context& bounded, const Message& m) -> base::Status {
    sent.emplace_back(m.Kind, m.CancelCode);
    if (m.Kind != kCancel) return base::Ok();
    EXPECT_FALSE(bounded.Deadline().has_value());  // kept on the clock, not on real time
    clock->Advance(std::chrono::seconds(2) - std::chrono::nanoseconds(1));
    EXPECT_FALSE(bounded.Done());
    clock->Advance(std::chrono::nanoseconds(1));
    EXPECT_TRUE(bounded.Done());
    return base::Fail(*bounded.Err());
  };
  // The progress callback cancels the caller's context at its first report, which comes after the
  // open and before a chunk, so the recorded kinds are an open and a cancel with no chunk between
  // them.
  const base::Status streamed = (*prepared)->Stream(
      ctx, send, [&](const Progress&) { cancel(); }, clock);
  // The result is the caller's cancellation, not the error that the failed cancel message
  // returned.
  EXPECT_TRUE(base::Is(streamed.error(), base::ErrCanceled));
  EXPECT_EQ(sent, (std::vector<std::pair<Kind, std::string>>{{kOpen, ""},
                                                             {kCancel, "caller_cancelled"}}));
  // The timer that bounded the cancel must not outlive the stream.
  EXPECT_TRUE(clock->Pending().empty());
}

// Drives a receive store directly, with no client or controller. It takes up to 1 MiB in total
// size and has eight slots.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewReceiveStore(scratch_.path() + "/in", 1 << 20, 8);
    ASSERT_TRUE(store);
    store_ = std::move(*store);
  }
  Manifest Expected(const base::Bytes& content, std::string id = kID) {
    return Manifest{.TransferID = std::move(id),
                    .Direction = kUpload,
                    .TotalSize = content.size(),
                    .SHA256 = Digest(content)};
  }
  // Drops the reply message and keeps the outcome, which is what these tests compare.
  base::Status Receive(const Message& m) {
    auto reply = store_->Receive(base::Context(), m);
    if (!reply) return base::Fail(reply.error());
    return base::Ok();
  }

  Scratch scratch_;
  std::unique_ptr<ReceiveStore> store_;
};

TEST_F(Store, ChunksInSequenceAndTheDigestDecide) {
  const base::Bytes content = Pattern(10);
  ASSERT_EQ(Text(store_->Expect(Expected(content))), "ok");
  ASSERT_EQ(Text(Receive(Open(10, Digest(content)))), "ok");
  Message first = Chunk(0, 4);
  first.Data.assign(content.begin(), content.begin() + 4);
  ASSERT_EQ(Text(Receive(first)), "ok");
  // A chunk must start where the last one ended. After bytes 0 to 3 the next offset is 4, so a
  // repeat at 0 and a jump to 5 are both refused. Neither refusal ends the transfer: the chunk at
  // 4 is still taken afterwards.
  EXPECT_EQ(Text(Receive(first)), "bulk chunk sequence rejected");
  Message skipped = Chunk(5, 1);
  EXPECT_EQ(Text(Receive(skipped)), "bulk chunk sequence rejected");
  Message rest = Chunk(4, 6);
  rest.Data.assign(content.begin() + 4, content.end());
  ASSERT_EQ(Text(Receive(rest)), "ok");
  // All ten bytes arrived intact and the size is right, so the wrong digest alone makes the finish
  // fail.
  Message finish = Open(10, base::Bytes(32, 9));
  finish.Kind = kFinish;
  EXPECT_EQ(Text(Receive(finish)), "bulk finish does not match received bytes");
  auto status = store_->Status(kID);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, kFailed);
  EXPECT_EQ(status->ErrorCode, "integrity_failed");
  // A failed transfer must not leave its partial file on disk.
  EXPECT_FALSE(std::filesystem::exists(store_->root() + "/" + transferFileStem(kID) + ".partial"));
}

TEST_F(Store, CapacityCountsPreparedAndActiveOnly) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(
        Text(store_->Expect(Expected(Pattern(1), "transfer-000000" + std::to_string(i) + "x"))),
        "ok");
  }
  const Manifest ninth = Expected(Pattern(1), "transfer-ninth-one");
  EXPECT_EQ(Text(store_->Expect(ninth)), "bulk receive capacity reached");
  // Cancelling one of the eight frees its slot while its record may remain, so the ninth now fits.
  ASSERT_EQ(Text(store_->Cancel("transfer-0000003x", "caller_cancelled")), "ok");
  EXPECT_EQ(Text(store_->Expect(ninth)), "ok");
  // The store is full again at this point, yet the answer names the duplicate: a known ID is
  // reported ahead of the capacity.
  EXPECT_EQ(Text(store_->Expect(ninth)), "bulk transfer already exists");
}

// The link program's controller and the test Companion over the client after a login.
class BulkTransfer : public ::testing::Test {
 protected:
  // Joins a real client and controller to the test Companion. The receiver and the sender are both
  // bound before Start, because from then on the read loop may hand over a message and the
  // controller may have to answer it.
  void SetUp() override {
    pair_ = std::make_unique<cspapplication::testing::LoggedInPair>();
    ASSERT_TRUE(pair_->ok()) << pair_->failure();
    companion_ = std::make_unique<companionapp::ApplicationCompanion>(pair_->companion_channel(),
                                                                      pair_->companion_fd());
    // If Serve fails, the Companion's end is shut down so that the link side sees the connection
    // end and does not wait for a peer that has stopped answering.
    serve_ = std::thread([this] {
      served_ = companion_->Serve();
      if (!served_) pair_->ShutdownCompanion();
    });
    auto client = cspapplication::Client::NewClient(pair_->TakeConnection(), pair_->TakeChannel());
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    auto store = NewReceiveStore(scratch_.path() + "/in", kMaxSize, 8);
    ASSERT_TRUE(store);
    auto controller = NewController(std::move(*store));
    ASSERT_TRUE(controller);
    controller_ = std::move(*controller);
    ASSERT_TRUE(client_->SetBulkReceiver(controller_.get()));
    ASSERT_TRUE(controller_->BindSender(
        [this](const base::Context& ctx, const Message& m) { return client_->SendBulk(ctx, m); }));
    ASSERT_TRUE(client_->Start(base::Context()));
  }
  void TearDown() override {
    // Closing the client comes before the join, since the Companion serves until its connection
    // ends. The checks cover a SetUp that stopped early, when the pointers are still null and the
    // thread was never started.
    if (client_) client_->Close();
    if (serve_.joinable()) serve_.join();
    // The client's read loop hands messages to the controller: it goes first.
    client_.reset();
    if (controller_) (void)controller_->Close();
  }

  // The scratch file is named after the transfer ID, which lets a test overwrite the source later.
  // On failure the expectation is recorded and null is returned.
  std::unique_ptr<PreparedFile> Prepare(const std::string& id, const base::Bytes& content) {
    auto prepared = PrepareFile(scratch_.Write(id, content), id, kUpload, kMaxSize);
    EXPECT_EQ(Text(prepared), "ok");
    return prepared ? std::move(*prepared) : nullptr;
  }
  // Gives the content to the Companion and returns the manifest that describes it. Tests that
  // fetch it call ExpectIncoming before SendReady, so the transfer is on record when the
  // Companion's open arrives.
  Manifest Download(const std::string& id, const base::Bytes& content) {
    companion_->Offer(id, content);
    return Manifest{.TransferID = id,
                    .Direction = kDownload,
                    .TotalSize = content.size(),
                    .SHA256 = Digest(content)};
  }

  // Declared first and so destroyed last: the controller's store keeps its files in this folder.
  Scratch scratch_;
  std::unique_ptr<cspapplication::testing::LoggedInPair> pair_;
  std::unique_ptr<companionapp::ApplicationCompanion> companion_;
  std::unique_ptr<cspapplication::Client> client_;
  std::unique_ptr<Controller> controller_;
  std::thread serve_;
  base::Status served_ = base::Ok();
};

TEST_F(BulkTransfer, UploadsPushedAndQueued) {
  const base::Bytes pushed = Pattern(3 * kMaxChunk + 5);
  std::vector<uint64_t> reported;
  ASSERT_EQ(Text(controller_->Stream(base::Context(), Prepare("upload-pushed-01", pushed),
                                     [&](const Progress& p) { reported.push_back(p.Bytes); })),
            "ok");
  EXPECT_EQ(companion_->WaitForTransfer("upload-pushed-01").data, pushed);
  // The first report, 0, follows the open; one more follows each chunk. Three full chunks and five
  // bytes give 49152, 98304, 147456 and 147461.
  EXPECT_EQ(reported,
            (std::vector<uint64_t>{0, kMaxChunk, 2 * kMaxChunk, 3 * kMaxChunk, pushed.size()}));
  EXPECT_EQ(controller_->Status("upload-pushed-01")->State, kVerified);

  const base::Bytes queued = Pattern(1000);
  ASSERT_EQ(Text(controller_->Queue(Prepare("upload-queued-01", queued))), "ok");
  // Queueing does not start the upload: it stays prepared until the Companion reports ready with
  // the same size and digest. The controller then streams it without a further call, and Wait
  // collects the result.
  EXPECT_EQ(controller_->Status("upload-queued-01")->State, kPrepared);
  ASSERT_EQ(Text(companion_->SendReady("upload-queued-01", queued.size(), Digest(queued))), "ok");
  auto done = controller_->Wait(base::Context(), "upload-queued-01");
  ASSERT_EQ(Text(done), "ok");
  EXPECT_EQ(done->State, kVerified);
  EXPECT_EQ(companion_->WaitForTransfer("upload-queued-01").data, queued);
}

TEST_F(BulkTransfer, DownloadsAreVerifiedAndPublishedUnderTheirFixedName) {
  // The largest passes two steps of the sync behind its writing before the one that publishes it.
  for (const size_t size : {size_t{0}, size_t{1} << 20, (size_t{17} << 20) + 5}) {
    // For size 0 this gives "download-0-bytes", which is 16 characters and so just long enough to
    // be accepted.
    const std::string id = "download-" + std::to_string(size) + "-bytes";
    const base::Bytes content = Pattern(size);
    const Manifest manifest = Download(id, content);
    ASSERT_EQ(Text(controller_->ExpectIncoming(manifest)), "ok");
    ASSERT_EQ(Text(controller_->SendReady(base::Context(), manifest)), "ok");
    auto done = controller_->Wait(base::Context(), id);
    ASSERT_EQ(Text(done), "ok");
    EXPECT_EQ(done->State, kVerified);
    // The file name is the hex SHA-256 of the ID, so no character chosen by whoever named the
    // transfer reaches the path.
    const std::string expected_path = scratch_.path() + "/in/" +
                                      base::HexEncode(primitives::Sha256(base::AsBytes(id))) +
                                      ".complete";
    EXPECT_EQ(done->Path, expected_path);
    auto path = controller_->VerifiedPath(id);
    ASSERT_EQ(Text(path), "ok");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The published file is readable and writable by its owner and closed to everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(*path, std::ios::binary);
    const base::Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Digest(got), Digest(content));
    EXPECT_TRUE(companion_->WaitForTransfer(id).acknowledged);
    ASSERT_EQ(Text(controller_->Release(id)), "ok");
    EXPECT_FALSE(std::filesystem::exists(*path));
  }
}

TEST_F(BulkTransfer, AVerifiedFileReplacedByALinkIsRefused) {
  const Manifest manifest = Download("download-replaced", Pattern(100));
  ASSERT_TRUE(controller_->ExpectIncoming(manifest));
  ASSERT_TRUE(controller_->SendReady(base::Context(), manifest));
  ASSERT_EQ(Text(controller_->Wait(base::Context(), manifest.TransferID)), "ok");
  const std::string path = *controller_->VerifiedPath(manifest.TransferID);
  // The replacement holds the same 100 bytes, so comparing size or content would not tell them
  // apart. VerifiedPath has to look at the file again on each call and notice that it is now a
  // link.
  const std::string elsewhere = scratch_.Write("elsewhere", Pattern(100));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  EXPECT_EQ(Text(controller_->VerifiedPath(manifest.TransferID)),
            "verified bulk file identity rejected");
}

TEST_F(BulkTransfer, ASourceChangedWhileStreamingIsCancelled) {
  const base::Bytes content = Pattern(2 * kMaxChunk);
  auto prepared = Prepare("upload-changing-1", content);
  // The length stays the same and one byte of the second chunk is flipped, so the size gives
  // nothing away. The Companion is told with a cancel, while the local record ends as failed and
  // not as cancelled.
  base::Bytes changed = content;
  changed[kMaxChunk + 1] ^= 0xFF;
  scratch_.Write("upload-changing-1", changed);
  EXPECT_EQ(Text(controller_->Stream(base::Context(), std::move(prepared))),
            "bulk source changed during transfer");
  EXPECT_EQ(companion_->WaitForTransfer("upload-changing-1").cancel_code, "source_changed");
  EXPECT_EQ(controller_->Status("upload-changing-1")->State, kFailed);
}

TEST_F(BulkTransfer, ALeftoverPartialFileFailsTheDownload) {
  const Manifest manifest = Download("download-leftover", Pattern(10));
  // The store made the "in" folder in SetUp, so the file can be planted there. Expecting the
  // download still succeeds; the leftover matters once the transfer begins, and it is not
  // overwritten or resumed.
  scratch_.Write("in/" + transferFileStem(manifest.TransferID) + ".partial", Pattern(3));
  ASSERT_TRUE(controller_->ExpectIncoming(manifest));
  ASSERT_TRUE(controller_->SendReady(base::Context(), manifest));
  // Wait itself succeeds for a failed download, and the failure is in the returned state and code.
  // A caller must check State before using the result.
  auto done = controller_->Wait(base::Context(), manifest.TransferID);
  ASSERT_EQ(Text(done), "ok");
  EXPECT_EQ(done->State, kFailed);
  EXPECT_EQ(done->ErrorCode, "io_failed");
  // The refusal ends the channel.
  client_->Done().Wait();
}

TEST_F(BulkTransfer, TheNinthExpectedTransferWaitsForAFreeSlot) {
  std::vector<Manifest> expected;
  for (int i = 0; i < 8; ++i) {
    expected.push_back(Download("download-slot-" + std::to_string(i) + "-x", Pattern(4)));
    ASSERT_EQ(Text(controller_->ExpectIncoming(expected.back())), "ok");
  }
  const Manifest ninth = Download("download-slot-ninth", Pattern(4));
  EXPECT_EQ(Text(controller_->ExpectIncoming(ninth)), "bulk receive capacity reached");
  // The cancelled download was never started, yet the Companion is still told, and the slot is
  // free as soon as Cancel returns.
  ASSERT_EQ(Text(controller_->Cancel(base::Context(), expected[2].TransferID, "caller_cancelled")),
            "ok");
  EXPECT_EQ(companion_->WaitForTransfer(expected[2].TransferID).cancel_code, "caller_cancelled");
  EXPECT_EQ(Text(controller_->ExpectIncoming(ninth)), "ok");
}

TEST_F(BulkTransfer, WaitOnACancelledQueuedUploadReturnsTheCancellation) {
  ASSERT_TRUE(controller_->Queue(Prepare("upload-never-ready", Pattern(10))));
  ASSERT_EQ(Text(controller_->Cancel(base::Context(), "upload-never-ready", "caller_cancelled")),
            "ok");
  // Unlike a failed download, a cancelled upload makes Wait return an error, though Status still
  // finds its record. An unknown ID gets a separate error.
  EXPECT_EQ(Text(controller_->Wait(base::Context(), "upload-never-ready")), "context canceled");
  EXPECT_EQ(controller_->Status("upload-never-ready")->State, kCancelled);
  EXPECT_EQ(Text(controller_->Wait(base::Context(), "nobody-knows-this-one")),
            "bulk transfer unavailable");
}

TEST_F(BulkTransfer, AcknowledgementsAndReadinessMustFitTheirRecord) {
  ASSERT_TRUE(controller_->Queue(Prepare("upload-checked-01", Pattern(10))));
  // The ID, direction and size all fit the queued upload; the digest alone is wrong.
  Message ready{.Kind = kReady,
                .TransferID = "upload-checked-01",
                .Direction = kUpload,
                .TotalSize = 10,
                .SHA256 = base::Bytes(32, 0)};
  EXPECT_EQ(Text(controller_->ReceiveBulk(base::Context(), ready)), "bulk readiness rejected");
  // Digest, size and direction now match, but the readiness was refused and nothing of this upload
  // has been sent, so there is nothing to acknowledge yet.
  Message ack = ready;
  ack.Kind = kAck;
  ack.SHA256 = Digest(Pattern(10));
  EXPECT_EQ(Text(controller_->ReceiveBulk(base::Context(), ack)), "bulk acknowledgement rejected");
  // The refused messages did not remove the queued upload, so its ID is still taken.
  EXPECT_EQ(Text(controller_->Queue(Prepare("upload-checked-01", Pattern(10)))),
            "bulk queued source rejected");
  // SetUp bound the sender already, and a second one cannot replace it.
  EXPECT_EQ(Text(controller_->BindSender(
                [](const base::Context&, const Message&) { return base::Ok(); })),
            "bulk sender already bound");
  // No receiver was set before this point, yet with a download on record the call is refused. Set
  // the receiver before the first ExpectIncoming.
  ASSERT_TRUE(controller_->ExpectIncoming(Download("download-first-01", Pattern(1))));
  EXPECT_EQ(Text(controller_->SetVerifiedReceiver(
                [](const Manifest&, const std::string&) { return base::Ok(); })),
            "bulk verified receiver already set");
}

}  // namespace
}  // namespace cspbulk
