// Our client against Debian's magic-wormhole client, mailbox server and transit relay, all on
// loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "stream-tools/wormhole/client.h"
#include "testing/wormhole/peers.h"

namespace wormhole {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Pseudo-random but the same on each run, so a failed comparison can be repeated. The arithmetic
// wraps at 2^32, and the top byte is used because the low bits of such a generator repeat quickly.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Gives each test its own directory, mailbox server and relay, and a client pointed at them.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wormholepeers::Available()) GTEST_SKIP() << "magic-wormhole peers are not installed";
    // A writable array, since mkdtemp puts the chosen name into it.
    char tmpl[] = "/tmp/tw-wormhole-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto servers = wormholepeers::Servers::Start(dir_);
    ASSERT_TRUE(servers) << servers.error().Message();
    servers_ = std::move(*servers);
    client_.RendezvousURL = servers_->MailboxURL();
    client_.TransitRelayAddress = servers_->RelayAddress();
    client_.PassPhraseComponentLength = 3;
    UseDirectHint(true);
  }
  // Also runs after a skipped SetUp, when dir_ is still empty and there is nothing to remove. The
  // servers go before the directory they were started in, and the transit platform is put back
  // because it is set for the whole process.
  void TearDown() override {
    servers_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    SetTransitPlatform(TransitPlatform{});
  }
  // With the hint the peer dials our listener on loopback directly; without it only the relay
  // is left.
  void UseDirectHint(bool direct) {
    TransitPlatform platform;
    platform.listen_host = "127.0.0.1";
    // `direct` is captured by value because the lambda is called long after this function has
    // returned.
    platform.local_addresses = [direct] {
      return direct ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    };
    SetTransitPlatform(platform);
  }

  fs::path dir_;
  std::unique_ptr<wormholepeers::Servers> servers_;
  Client client_;
};

TEST_F(InteropTest, OurFileToDebianReceiver) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "relay");
    UseDirectHint(direct);
    fs::path src = dir_ / "src.bin";
    std::string data = Pattern(100000);
    WriteFile(src, data);
    // Both rounds deliver a file of the same name, so each gets its own directory.
    fs::path out = dir_ / (direct ? "out-direct" : "out-relay");
    fs::create_directories(out);
    int fd = open(src.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Declared before `op`, so it is destroyed after the send thread has been joined.
    FdReadSeeker reader(fd);
    // The offered name differs from the name on disk and is not plain ASCII, so the check below
    // shows that the offer's name arrives intact.
    auto op = SendFile(client_, base::Context(), "Grüße.bin", reader);
    ASSERT_TRUE(op) << op.error().Message();
    // Debian's receiver chooses its own listening port by binding port 0, closing it and
    // listening again, which a test running beside it can take in between; without a listener it
    // connects out to the sender's hints or the relay.
    auto receiver = wormholepeers::StartClient(
        *servers_, out,
        {"receive", "--accept-file", "--hide-progress", "--no-listen", (*op)->Code()});
    ASSERT_TRUE(receiver);
    // Limits the wait only; the send itself runs under a context without a deadline.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(60));
    auto result = (*op)->Wait(ctx);
    cancel();
    // A send that never ends is told apart by how far the receiver came.
    ASSERT_TRUE(result) << result.error().Message() << "; the receiver wrote:\n"
                        << (*receiver)->Stdout() << (*receiver)->Stderr();
    // OK already means that the receiver's digest matched ours; the file comparison further down
    // checks what reached the disk.
    EXPECT_TRUE(result->OK) << (result->Error ? result->Error->Message() : "");
    EXPECT_EQ((*receiver)->Wait(std::chrono::seconds(30)), 0) << (*receiver)->Stderr();
    EXPECT_EQ(ReadFile(out / "Grüße.bin"), data);
    close(fd);
  }
}

TEST_F(InteropTest, DebianFileToOurReceiver) {
  for (bool no_listen : {false, true}) {
    SCOPED_TRACE(no_listen ? "relay" : "direct");
    fs::path src = dir_ / "payload.txt";
    std::string data = Pattern(70000);
    WriteFile(src, data);
    std::vector<std::string> args = {"send", "--hide-progress"};
    // Without a listener the sender has no address of its own to offer, which leaves the relay.
    if (no_listen) args.push_back("--no-listen");
    args.push_back("payload.txt");
    auto sender = wormholepeers::StartClient(*servers_, dir_, args);
    ASSERT_TRUE(sender);
    std::string code = wormholepeers::WaitForCode(**sender);
    ASSERT_FALSE(code.empty()) << (*sender)->Stderr();
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(60));
    auto in = Receive(client_, ctx, code);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ((*in)->Type, TransferFile);
    EXPECT_EQ((*in)->Name, "payload.txt");
    EXPECT_EQ((*in)->TransferBytes64, static_cast<int64_t>(data.size()));
    std::string got;
    for (;;) {
      // Chosen so that 70,000 bytes take at least 14 calls, which exercises the handing out of
      // records in parts.
      uint8_t buf[5000];
      base::IoResult r = (*in)->Read(buf);
      // Appended before the error is looked at, because a Read may return both.
      got.append(reinterpret_cast<char*>(buf), r.count);
      if (r.err) {
        EXPECT_TRUE(base::Is(*r.err, base::ErrEOF)) << r.err->Message();
        break;
      }
    }
    cancel();
    EXPECT_EQ(got, data);
    // The sender exits with 0 only after our acknowledgement, which the Read of the last byte has
    // already written.
    EXPECT_EQ((*sender)->Wait(std::chrono::seconds(30)), 0) << (*sender)->Stderr();
  }
}

}  // namespace
}  // namespace wormhole

namespace wormhole {
namespace {

// A peer chooses the types of its offer's members: a name of another type reads as no name, as
// it would when absent, rather than ending the receive with an exception.
TEST_F(InteropTest, AnOfferMemberOfAnotherTypeReadsAsAbsent) {
  const std::string side = "0123456789";
  // The test itself plays the sender, one protocol step at a time, to write an offer that a
  // regular client would not.
  rendezvous::Client rc(client_.url(), side, client_.appID());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(60));
  ASSERT_TRUE(rc.Connect(ctx));
  auto nameplate = rc.CreateMailbox(ctx);
  ASSERT_TRUE(nameplate) << nameplate.error().Message();
  const std::string code = *nameplate + "-adroitness-absurd";
  clientProtocol proto(rc, rc.MsgChan(ctx), side, client_.appID());
  // Runs beside the test because each side waits for the other's PAKE and version messages; on one
  // thread both would stand still.
  auto received = std::async(std::launch::async, [&] { return Receive(client_, ctx, code); });
  ASSERT_TRUE(proto.WritePake(ctx, code));
  ASSERT_TRUE(proto.ReadPake(ctx));
  ASSERT_TRUE(proto.WriteVersion(ctx));
  ASSERT_TRUE(proto.ReadVersion(ctx));
  // The offer goes out before the transit message here, the reverse of our own sender's order. The
  // number 7 as filename must read as "", and the null metadata as none, while the valid filesize
  // of 3 is kept.
  ASSERT_TRUE(proto.WriteAppData(
      ctx, AppMessage{.offer = {R"({"file":{"filename":7,"filesize":3,"tw_metadata":null}})"}}));
  // Receive needs a transit message to return, but it dials nothing yet, so empty hints are
  // enough.
  ASSERT_TRUE(
      proto.WriteAppData(ctx, AppMessage{.transit = {R"({"abilities-v1":[],"hints-v1":[]})"}}));
  auto in = received.get();
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ((*in)->Type, TransferFile);
  EXPECT_EQ((*in)->Name, "");
  EXPECT_EQ((*in)->FileMetadata, "");
  EXPECT_EQ((*in)->TransferBytes64, 3);
  cancel();
}

// Both codes share nameplate 17, so the two clients meet in one mailbox and differ only in the
// last word. The wrong word shows up when the first encrypted message cannot be opened.
TEST_F(InteropTest, WrongCodeFailsOnBothSides) {
  fs::path src = dir_ / "secret.txt";
  WriteFile(src, "secret");
  auto sender = wormholepeers::StartClient(
      *servers_, dir_, {"send", "--code", "17-adroitness-absurd", "secret.txt"});
  ASSERT_TRUE(sender);
  // Waiting for the code makes sure the sender is under way before our side joins.
  ASSERT_EQ(wormholepeers::WaitForCode(**sender), "17-adroitness-absurd");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto in = Receive(client_, ctx, "17-adroitness-aftermath");
  cancel();
  ASSERT_FALSE(in);
  EXPECT_TRUE(base::Is(in.error(), ErrDecryptFailed)) << in.error().Message();
  EXPECT_EQ(in.error().Message(), "decrypt message failed");
  EXPECT_NE((*sender)->Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE((*sender)->Stderr().find("Key confirmation failed"), std::string::npos)
      << (*sender)->Stderr();
}

}  // namespace
}  // namespace wormhole

namespace wormhole {
namespace {

// Claims more bytes than it yields, like a file cut short while it is sent.
class ShortSource : public ReadSeeker {
 public:
  // Yields 50,000 bytes in all. Through the sender's 16,368-byte buffer that is three full reads,
  // then 896 bytes, then the end.
  base::IoResult Read(base::MutableByteSpan out) override {
    size_t n = std::min(out.size(), given_ < 50000 ? size_t{50000} - given_ : size_t{0});
    if (n == 0) return {0, base::ErrEOF};
    std::fill_n(out.begin(), n, 's');
    given_ += n;
    return {static_cast<int64_t>(n), std::nullopt};
  }
  // Reports 100,000 as the size and moves nothing, so the offer promises twice what Read gives.
  base::Result<int64_t> Seek(int64_t, int whence) override {
    return whence == SEEK_END ? 100000 : 0;
  }

 private:
  size_t given_ = 0;
};

TEST_F(InteropTest, OurSenderFailsAtOnceWhenTheSourceEndsShort) {
  fs::path out = dir_ / "out";
  fs::create_directories(out);
  ShortSource source;
  auto op = SendFile(client_, base::Context(), "short.bin", source);
  ASSERT_TRUE(op) << op.error().Message();
  auto receiver = wormholepeers::StartClient(
      *servers_, out,
      {"receive", "--accept-file", "--hide-progress", "--no-listen", (*op)->Code()});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto result = (*op)->Wait(ctx);
  cancel();
  // Wait itself succeeds; the failure of the send is inside the result.
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_FALSE(result->OK);
  ASSERT_TRUE(result->Error);
  EXPECT_TRUE(base::Is(*result->Error, ErrSourceShort)) << result->Error->Message();
  // The receiver must end with an error as well, rather than wait for the other 50,000 bytes.
  EXPECT_NE((*receiver)->Wait(std::chrono::seconds(30)), 0);
}

TEST_F(InteropTest, OurSenderWithAWrongCodeIsScary) {
  fs::path src = dir_ / "x.bin";
  WriteFile(src, "x");
  int fd = open(src.c_str(), O_RDONLY);
  FdReadSeeker reader(fd);
  auto op = SendFile(client_, base::Context(), "x.bin", reader);
  ASSERT_TRUE(op);
  std::string code = (*op)->Code();
  // Keeps the nameplate and swaps the last word, so the receiver finds the mailbox but derives
  // another key. The second choice covers the case where the drawn word is "adroitness" itself,
  // which would leave the code right.
  std::string wrong = code.substr(0, code.rfind('-')) + "-" +
                      (code.substr(code.rfind('-') + 1) == "adroitness" ? "adviser" : "adroitness");
  auto receiver = wormholepeers::StartClient(
      *servers_, dir_, {"receive", "--accept-file", "--hide-progress", wrong});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto result = (*op)->Wait(ctx);
  cancel();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->Error);
  EXPECT_EQ(result->Error->Message(), "decrypt message failed");
  EXPECT_NE((*receiver)->Wait(std::chrono::seconds(30)), 0);
  close(fd);
}

TEST_F(InteropTest, AnEmptyFileTravelsBothWays) {
  fs::path src = dir_ / "leer.txt";
  WriteFile(src, "");
  auto sender =
      wormholepeers::StartClient(*servers_, dir_, {"send", "--hide-progress", "leer.txt"});
  std::string code = wormholepeers::WaitForCode(**sender);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto in = Receive(client_, ctx, code);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ((*in)->TransferBytes64, 0);
  uint8_t buf[16];
  base::IoResult first = (*in)->Read(buf);  // writes the final record
  // With nothing to transfer the count is complete at once, so this call sends the acknowledgement
  // and returns no data and no error; the end comes with the next call.
  EXPECT_EQ(first.count, 0);
  EXPECT_FALSE(first.err);
  base::IoResult second = (*in)->Read(buf);
  ASSERT_TRUE(second.err);
  EXPECT_TRUE(base::Is(*second.err, base::ErrEOF));
  cancel();
  // Shows that the sender accepted the digest of zero bytes.
  EXPECT_EQ((*sender)->Wait(std::chrono::seconds(30)), 0) << (*sender)->Stderr();
}

}  // namespace
}  // namespace wormhole
