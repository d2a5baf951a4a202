#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "stream-tools/wormhole/protocol.h"
#include "stream-tools/wormhole/transit.h"

// Decrypted application messages of a peer that holds the key: sealed here, then opened and
// taken apart as the collector and the transit layer do.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wormhole::Key shared;
  wormhole::Key key = wormhole::derivePhaseKey(shared, "peer", "3");
  base::FakeRandom random(1);
  base::Bytes sealed = wormhole::EncryptData(base::ByteSpan(data, size), key, random);
  auto message = wormhole::openAndUnmarshal("peer", "3", base::HexEncode(sealed), shared);
  if (!message) return 0;
  if (auto it = message->find("transit"); it != message->end() && it->is_object()) {
    auto direct = wormhole::fileTransport::Candidates(*it, false);
    auto relay = wormhole::fileTransport::Candidates(*it, true);
    if (direct.size() > wormhole::kMaxCandidates || relay.size() > wormhole::kMaxCandidates) {
      __builtin_trap();
    }
  }
  return 0;
}
