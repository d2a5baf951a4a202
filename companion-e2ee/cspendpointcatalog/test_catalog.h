#ifndef COMPANION_E2EE_CSPENDPOINTCATALOG_TEST_CATALOG_H_
#define COMPANION_E2EE_CSPENDPOINTCATALOG_TEST_CATALOG_H_

// A Companion's side of the catalog for tests: it keeps the entries, numbers every change and
// publishes each as a valid event with the digest of the catalog it leads to. The test Companion
// publishes through it as well.

#include <cstdint>
#include <map>
#include <string>

#include "companion-e2ee/cspendpointcatalog/catalog.h"

namespace cspendpointcatalog::testing {

// "ok", or the error's message.
inline std::string Text(const base::Status& status) {
  return status ? "ok" : status.error().Message();
}
template <typename T>
std::string Text(const base::Result<T>& result) {
  return result ? "ok" : result.error().Message();
}

// Identifiers filled with one byte.
AttachmentID TestAttachment(uint8_t fill = 0x01);
BootGeneration TestBoot(uint8_t fill = 0x02);

class Publisher {
 public:
  Publisher(const AttachmentID& attachment, const BootGeneration& boot)
      : attachment_(attachment), boot_(boot) {}

  // The next change, numbered and digested; the publisher's catalog moves with it.
  Event Publish(const std::string& endpoint, const std::string& state, const std::string& reason,
                uint64_t emitted_ms = 1800000000000);
  // The full view of the catalog so far.
  cspendpointcatalog::Snapshot Snapshot() const;

  const AttachmentID& attachment() const { return attachment_; }
  const BootGeneration& boot() const { return boot_; }
  uint64_t version() const { return version_; }

 private:
  AttachmentID attachment_;
  BootGeneration boot_;
  uint64_t version_ = 0;
  std::map<std::string, Entry> entries_;
};

}  // namespace cspendpointcatalog::testing

#endif  // COMPANION_E2EE_CSPENDPOINTCATALOG_TEST_CATALOG_H_
