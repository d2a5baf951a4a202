/*
 * Runs SocketTransport over real Unix socket pairs, with its reading and writing tasks live. One
 * test joins two Wires and pastes a file through them, one checks framing and order under load,
 * and one feeds damaged bytes to a reader. Handlers run on the transport's reading task, so the
 * tests pass results back through a latch or a mutex with a condition variable. Objects the
 * handlers capture by reference are declared before Start, and in the first two tests the
 * transports are closed while those objects still exist.
 */
#include "stream-tools/internal/filetransfer/socket_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/primitives/hash.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/selection.h"
#include "stream-tools/internal/filetransfer/tar.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

std::pair<base::UniqueFd, base::UniqueFd> SocketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// A latch the reading task opens.
struct Latch {
  // The flag stays set once opened, so a Wait that begins after Open returns at once instead of
  // missing the notification.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

TEST(SocketTransportTest, TwoWiresPasteAFileLargerThanTheQueueBound) {
  for (bool binary : {true, false}) {
    sharefs::TempTree tree;
    std::string content(6 << 20, '\0');
    // The i / 4096 term shifts the pattern from one 4096-byte block to the next: byte 0 is 0,
    // while byte 4096 is 28672 + 1, which is 1 after the cast. Swapped neighbouring blocks would
    // therefore differ.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    tree.Write("big.bin", content);
    auto [left, right] = SocketPair();
    auto a_side = std::make_shared<SocketTransport>(std::move(left));
    auto b_side = std::make_shared<SocketTransport>(std::move(right));
    Latch offered;
    const WireCapabilities caps{.binary_chunks = binary};
    Wire a(base::Context::Background(), a_side, nullptr, {.capabilities = caps});
    Wire b(base::Context::Background(), b_side, [&](const ClipboardOffer&) { offered.Open(); },
           {.capabilities = caps});
    // Start comes after both wires are built, because the handlers call into them from the reading
    // tasks.
    a_side->Start([&](std::string_view m) { a.Receive(m); },
                  [&](base::ByteSpan m) { a.ReceiveBinary(m); }, nullptr);
    b_side->Start([&](std::string_view m) { b.Receive(m); },
                  [&](base::ByteSpan m) { b.ReceiveBinary(m); }, nullptr);
    a.SetEnabled(true);
    b.SetEnabled(true);
    auto source = NewSelectionSourceContext(base::Context::Background(), {tree.Path("big.bin")});
    ASSERT_TRUE(source);
    ASSERT_TRUE(a.Offer(*source));
    // The offer arrives on b's reading task, so RemoteOffer is asked only after the callback has
    // run.
    offered.Wait();
    std::optional<ClipboardOffer> remote = b.RemoteOffer();
    ASSERT_TRUE(remote);
    std::string stream;
    auto result =
        b.Fetch(base::Context::Background(), remote->items[0].id, [&](base::ByteSpan data) {
          stream.append(data.begin(), data.end());
          return base::Ok();
        });
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->bytes, stream.size());
    EXPECT_EQ(result->entries, 1);
    EXPECT_EQ(result->sha256, primitives::Sha256(base::ByteSpan(
                                  reinterpret_cast<const uint8_t*>(stream.data()), stream.size())));
    // Searching for a 4096-byte sample keeps the check independent of where the stream places the
    // file's data.
    EXPECT_NE(stream.find(content.substr(1 << 20, 4096)), std::string::npos);
    EXPECT_EQ(a_side->BufferedAmount(), 0u);
    a.Close();
    b.Close();
    a_side->Close();
    b_side->Close();
  }
}

// Frames queued while the writer is busy go out together and are cut apart again by the reader,
// one larger than its buffer included.
TEST(SocketTransportTest, FramesOfAnySizeArriveWholeAndInOrder) {
  auto [left, right] = SocketPair();
  SocketTransport sender(std::move(left));
  SocketTransport receiver(std::move(right));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  // Runs on the receiver's reading task, hence the lock. The leading T or B records which handler
  // got the message, so a frame delivered as the wrong kind fails the comparison.
  const auto take = [&](std::string message) {
    std::lock_guard lock(mu);
    got.push_back(std::move(message));
    cv.notify_all();
  };
  receiver.Start([&](std::string_view m) { take("T" + std::string(m)); },
                 [&](base::ByteSpan m) { take("B" + std::string(m.begin(), m.end())); }, nullptr);
  sender.Start(nullptr, nullptr, nullptr);
  std::vector<std::string> sent;
  for (int i = 0; i < 2000; ++i) {
    // Puts one 3 MiB binary frame between texts 999 and 1000, still under kMaxFrame.
    if (i == 1000) {
      std::string large(3 << 20, '\0');
      for (size_t k = 0; k < large.size(); ++k) large[k] = static_cast<char>(k * 13 + k / 7);
      ASSERT_TRUE(sender.SendBinary(base::AsBytes(large)));
      sent.push_back("B" + large);
    }
    const std::string text = "event " + std::to_string(i) + std::string(i % 300, 'x');
    ASSERT_TRUE(sender.Send(text));
    sent.push_back("T" + text);
  }
  {
    std::unique_lock lock(mu);
    // The deadline turns a lost frame into a failure instead of a hang.
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= sent.size(); }));
    // A plain bool keeps a mismatch from printing megabytes of messages.
    EXPECT_TRUE(got == sent);
  }
  // Arrival at the receiver does not prove that the sender's count has dropped yet, so wait for
  // it.
  sender.WaitBuffered(base::Context::Background(), 0);
  EXPECT_EQ(sender.BufferedAmount(), 0u);
  sender.Close();
  receiver.Close();
}

TEST(SocketTransportTest, DamagedFrameOrClosedPeerEndsTheReader) {
  // In turn: an unknown type byte, a length above kMaxFrame, a frame announcing 9 bytes but
  // carrying 5, and a plain close. The explicit sizes keep the NUL bytes in the strings.
  for (std::string bytes : {std::string("X\0\0\0\1a", 6), std::string("T\xff\xff\xff\xff", 5),
                            std::string("T\0\0\0\x09short", 10), std::string()}) {
    auto [left, right] = SocketPair();
    SocketTransport transport(std::move(left));
    Latch ended;
    std::vector<std::string> texts;
    transport.Start([&](std::string_view m) { texts.emplace_back(m); }, nullptr,
                    [&] { ended.Open(); });
    // A good frame of 1 + 4 + 2 bytes goes first, to show that it is still delivered before the
    // end.
    ASSERT_EQ(write(right.get(), "T\0\0\0\2ok", 7), 7);
    if (!bytes.empty()) {
      ASSERT_EQ(write(right.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    right.Reset();
    ended.Wait();
    EXPECT_EQ(texts, std::vector<std::string>{"ok"});
  }
}

}  // namespace
}  // namespace filetransfer
