/*
 * Feeds arbitrary bytes through a socket pair into a record reader and traps if a returned
 * plaintext exceeds the record limit.
 */
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "stream-tools/wormhole/transit.h"

// A transit stream from a peer: records read until the stream fails, each within its bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  auto writer = std::make_unique<wormhole::TcpConn>(base::UniqueFd(fds[0]));
  wormhole::Key key;
  wormhole::transportCryptor reader(std::make_unique<wormhole::TcpConn>(base::UniqueFd(fds[1])),
                                    key, "transit_record_sender_key",
                                    "transit_record_receiver_key");
  std::thread feed([&] {
    (void)writer->Write(base::ByteSpan(data, size));
    writer->Shutdown();
  });
  for (;;) {
    auto record = reader.readRecord();
    if (!record) break;
    if (record->size() > wormhole::kMaxRecordLength) __builtin_trap();
  }
  // Closing comes before the join because the feeder may still be blocked in Write when reading
  // stopped early at a bad record, with nobody left to drain the socket.
  reader.Close();
  feed.join();
  return 0;
}
