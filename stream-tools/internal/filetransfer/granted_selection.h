#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_GRANTED_SELECTION_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_GRANTED_SELECTION_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/filetransfer/wire.h"
#include "stream-tools/internal/readonlyfs/backend.h"

namespace filetransfer {

inline const base::Error& ErrGrantedEntries =
    base::Sentinel("granted selection exceeds entry limit");
inline const base::Error& ErrGrantedTooLarge = base::Sentinel("granted selection too large");

inline constexpr size_t kMaxGrantedPaths = 100;
inline constexpr size_t kMaxGrantedEntries = 10000;
inline constexpr size_t kMaxGrantedDepth = 128;

// A selection of paths inside a share that this side granted, read through the share's backend:
// the peer of a service in granted-shares mode offers nothing but what lies in its shares. Each
// entry keeps the version it had when the selection was built, so a file changed since is not
// sent.
class GrantedSelectionSource final : public OfferSource {
 public:
  struct Item {
    std::string relative;  // the item's path inside the share
    std::vector<ManifestEntry> manifest;
    std::map<std::string, readonlyfs::Entry> entries;  // by manifest path
    ClipboardOffer offer;
  };

  const ClipboardOffer& Offer() const override { return offer_; }
  base::Result<ManifestPage> Manifest(const std::string& id, int64_t offset,
                                      int64_t limit) const override;
  base::Result<int64_t> WritePayload(const base::Context& ctx, const std::string& id,
                                     const std::vector<std::string>& skip,
                                     const PayloadSink& sink) const override;
  const std::vector<Item>& items() const { return items_; }

 private:
  friend base::Result<std::shared_ptr<GrantedSelectionSource>> NewGrantedSelection(
      const base::Context&, std::shared_ptr<readonlyfs::Backend>, const std::vector<std::string>&,
      const std::function<base::Result<std::string>()>&);

  std::shared_ptr<readonlyfs::Backend> backend_;
  ClipboardOffer offer_;
  std::vector<Item> items_;
};

// Builds the selection of share paths `paths` over `backend`; `new_id` makes the identifiers (the
// service's own when null).
base::Result<std::shared_ptr<GrantedSelectionSource>> NewGrantedSelection(
    const base::Context& ctx, std::shared_ptr<readonlyfs::Backend> backend,
    const std::vector<std::string>& paths,
    const std::function<base::Result<std::string>()>& new_id = nullptr);

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_GRANTED_SELECTION_H_
