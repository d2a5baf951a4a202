/*
 * Plays the publishing side of a catalog in memory: each change updates one entry, raises a single
 * counter and yields an event carrying the digest of the catalog after that change. The counter
 * serves as sequence, catalog version and snapshot watermark alike, so the events form one
 * unbroken chain in the order they were published.
 */
#include "companion-e2ee/cspendpointcatalog/test_catalog.h"

namespace cspendpointcatalog::testing {

AttachmentID TestAttachment(uint8_t fill) {
  AttachmentID id;
  id.fill(fill);
  return id;
}

BootGeneration TestBoot(uint8_t fill) {
  BootGeneration boot;
  boot.fill(fill);
  return boot;
}

Event Publisher::Publish(const std::string& endpoint, const std::string& state,
                         const std::string& reason, uint64_t emitted_ms) {
  // Publishing an endpoint again replaces its entry, so the catalog holds one row for each
  // endpoint, with its latest state.
  entries_[endpoint] = Entry{endpoint, state, reason};
  // Raised before the body is built: the first event has Sequence 1, PreviousCatalogVersion 0 and
  // CatalogVersion 1.
  ++version_;
  Event event;
  event.Body = EventBody{.Version = 1,
                         .Event = std::string(kEventName),
                         .AttachmentID = attachment_,
                         .BootGeneration = boot_,
                         .Sequence = version_,
                         .Endpoint = endpoint,
                         .State = state,
                         .Reason = reason,
                         .PreviousCatalogVersion = version_ - 1,
                         .CatalogVersion = version_,
                         .EmittedAtUnixMS = emitted_ms};
  // A catalog past its bound has no digest; the event then carries a stand-in that no follower
  // can confirm, as a Companion that broke the bound would send.
  event.Body.CatalogDigest =
      catalogDigest(version_, sortedEntries(entries_), attachment_, boot_).value_or(Digest{0xEE});
  // Comes last because it covers the body, CatalogDigest included.
  event.Digest = digestEvent(event.Body).value_or(Digest{});
  return event;
}

cspendpointcatalog::Snapshot Publisher::Snapshot() const {
  const std::vector<Entry> entries = sortedEntries(entries_);
  return cspendpointcatalog::Snapshot{
      .AttachmentID = attachment_,
      .BootGeneration = boot_,
      .HighWatermark = version_,
      .CatalogVersion = version_,
      .CatalogDigest = catalogDigest(version_, entries, attachment_, boot_).value_or(Digest{}),
      .Entries = entries};
}

}  // namespace cspendpointcatalog::testing
