#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_ENGINE_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_ENGINE_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/service_event.h"
#include "stream-tools/internal/filetransfer/names.h"
#include "stream-tools/internal/filetransfer/receiver.h"
#include "stream-tools/internal/filetransfer/rooted_dir.h"
#include "stream-tools/internal/filetransfer/wire_packet.h"
#include "streaming-worker/continuous/clock.h"

namespace filetransfer {

inline const base::Error& ErrInvalidPaste = base::Sentinel("invalid selection or destination");
inline const base::Error& ErrInvalidPasteHandle =
    base::Sentinel("invalid selection or destination handle");
inline const base::Error& ErrNoSubsetFingerprint =
    base::Sentinel("reviewed subset has no manifest fingerprint");
inline const base::Error& ErrSubsetBytes = base::Sentinel("invalid reviewed subset byte count");
inline const base::Error& ErrReceivedMetadata =
    base::Sentinel("received selection differs from offered metadata");
inline const base::Error& ErrReceivedTree =
    base::Sentinel("received file tree differs from copied selection");
inline const base::Error& ErrDirectoryReplace =
    base::Sentinel("a directory cannot replace a file; choose keep both");

// What a paste did, up to its end or failure.
struct PasteReport {
  std::vector<std::string> completed;  // published files, as destination paths
  std::vector<std::string> skipped;
  std::vector<std::string> warnings;
};

// Writes one item's tar payload into `out` and returns the sender's totals.
using FetchFunc =
    std::function<base::Result<Result>(const base::Context&, const std::string& id, base::Writer&)>;

// One paste of an offered selection into a local folder: per item a fresh stage, the payload
// checked against the sender's totals and the offer's manifest, then every entry published
// without replacing anything the person did not choose to replace.
struct Engine {
  NameRules rules;
  AskCallback ask;
  std::function<void(const fileservice::Progress&)> on_progress;
  // What progress reports are paced on, at most one per 100 ms while data moves; the system's
  // continuous clock when null.
  std::shared_ptr<continuous::Clock> clock;
  std::optional<std::map<std::string, std::string>> approved_names;
  std::set<std::string> skip_paths;
  std::optional<int64_t> expected_bytes;
  std::string expected_manifest_sha256;

  base::Status Paste(const base::Context& ctx, const std::string& destination,
                     const FetchFunc& fetch, const ClipboardOffer& offer, PasteReport& report);
  // `destination_path` is what the report's completed paths begin with.
  base::Status PasteRoot(const base::Context& ctx, const RootedDir& destination,
                         const std::string& destination_path, const FetchFunc& fetch,
                         const ClipboardOffer& offer, PasteReport& report);
};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_ENGINE_H_
