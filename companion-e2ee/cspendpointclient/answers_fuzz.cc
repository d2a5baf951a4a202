// Feeds arbitrary bytes to the readers of the Companion's four catalog answers, with the
// projections that follow: nothing may crash, and what projects must be bound to the identifiers
// it names. The first byte picks the reader, since each one checks the whole contract first.

#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cspendpointcatalog/vault.h"
#include "companion-e2ee/cspendpointclient/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cspendpointclient;
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto answer = readSnapshotAnswer(payload, "r-1")) {
        if (auto projected = projectSnapshot(answer->Result)) {
          const auto& s = projected->first;
          if (projected->second.Epoch !=
              cspendpointcatalog::confirmationEpoch(s.AttachmentID, s.BootGeneration)) {
            std::abort();
          }
        }
      }
      break;
    case 1:
      if (auto answer = readPollAnswer(payload, "r-1")) {
        for (const eventResponse& event : answer->Result.Events) {
          if (auto projected = projectEvent(event)) {
            (void)cspendpointcatalog::validateEvent(*projected);
          }
        }
      }
      break;
    case 2:
      (void)readConfirmAnswer(payload, "r-1");
      break;
    default:
      (void)readAckAnswer(payload, "r-1");
      break;
  }
  return 0;
}
