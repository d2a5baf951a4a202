#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_SELECTION_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_SELECTION_H_

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/filetransfer/rooted_dir.h"
#include "stream-tools/internal/filetransfer/wire.h"

namespace filetransfer {

inline const base::Error& ErrSelectionSize = base::Sentinel("empty or oversized file selection");
inline const base::Error& ErrSelectionRelative =
    base::Sentinel("selection path must be absolute");
inline const base::Error& ErrSelectionTooLarge = base::Sentinel("selection too large");
inline const base::Error& ErrSelectionEmpty = base::Sentinel("empty selection");
inline const base::Error& ErrSelectionEntries =
    base::Sentinel("Ordner enthält mehr als 100.000 Einträge");

inline constexpr size_t kMaxSelectionPaths = 1000;
inline constexpr size_t kMaxSelectionVisits = 100000;

// The local selection behind an offer: one item per selected path, each with its parent folder
// held open, its manifest (the item first as ".", then its tree depth first in name order) and
// the manifest's fingerprint. Built whole before it is offered.
class SelectionSource final : public OfferSource {
 public:
  struct Item {
    RootedDir root;  // the item's parent folder
    std::string relative;
    struct stat info {};
    std::vector<ManifestEntry> manifest;
    ClipboardOffer offer;
  };

  const ClipboardOffer& Offer() const override { return offer_; }
  base::Result<ManifestPage> Manifest(const std::string& id, int64_t offset,
                                      int64_t limit) const override;
  // The item's tar payload: "payload" for the item, "payload/<path>" below it, leaving out the
  // skipped paths and whatever lies below them.
  base::Result<int64_t> WritePayload(const base::Context& ctx, const std::string& id,
                                     const std::vector<std::string>& skip,
                                     const PayloadSink& sink) const override;
  const std::vector<Item>& items() const { return items_; }

 private:
  friend base::Result<std::shared_ptr<SelectionSource>> NewSelectionSourceContext(
      const base::Context&, const std::vector<std::string>&,
      const std::function<base::Result<std::string>()>&, size_t);

  ClipboardOffer offer_;
  std::vector<Item> items_;
};

// Builds the selection of absolute `paths`; `new_id` makes the offer's and items' identifiers
// (the service's own when null). An item whose walk visits more than `max_visits` entries is
// refused; only tests lower it, to show the bound without a folder of 100,000 files.
base::Result<std::shared_ptr<SelectionSource>> NewSelectionSourceContext(
    const base::Context& ctx, const std::vector<std::string>& paths,
    const std::function<base::Result<std::string>()>& new_id = nullptr,
    size_t max_visits = kMaxSelectionVisits);

// The lexical clean form of a "/"-separated path.
std::string CleanPath(std::string_view path);
// Every folder between the anchor (the longest of "/", the temporary folder and the home folder
// that holds the path's parent) and the path must be a real folder, not a link.
base::Status rejectSelectedPathSymlinkAncestors(const std::string& clean);

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_SELECTION_H_
