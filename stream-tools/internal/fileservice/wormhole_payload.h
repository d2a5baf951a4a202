#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_WORMHOLE_PAYLOAD_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_WORMHOLE_PAYLOAD_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "stream-tools/internal/filetransfer/engine.h"
#include "stream-tools/internal/filetransfer/metadata.h"
#include "stream-tools/internal/filetransfer/selection.h"

namespace fileservice {

inline constexpr const char* kWormholeSelectionName = "Tarnwick-Auswahl";
inline constexpr int64_t kWormholeMaxBytes = int64_t{1} << 40;
inline constexpr int64_t kWormholeMaxEntries = 100000;

// What a Wormhole send offers: the selected file itself, or a ZIP archive of the selection in a
// temporary file that goes away with the payload.
struct wormholePayload {
  base::UniqueFd file;
  std::string name;
  bool folder = false;
  int64_t total = 0;
  int64_t entries = 0;
  filetransfer::Metadata metadata;
  bool remove = false;
  std::string path;  // of the temporary archive

  wormholePayload() = default;
  wormholePayload(wormholePayload&&) = default;
  wormholePayload& operator=(wormholePayload&&) = default;
  ~wormholePayload() { close(); }
  void close();
};

base::Result<wormholePayload> prepareWormholePayload(const base::Context& ctx,
                                                     const filetransfer::SelectionSource& source);

bool safeWormholeZipPath(std::string_view path);

// Reads through to another reader until the context ends, then returns its error.
class contextReader : public base::Reader {
 public:
  contextReader(base::Reader& in, const base::Context& ctx) : in_(in), ctx_(ctx) {}
  base::IoResult Read(base::MutableByteSpan out) override;

 private:
  base::Reader& in_;
  const base::Context& ctx_;
};

struct wormholeZipEntry {
  uint64_t index = 0;
  bool folder = false;
  filetransfer::Metadata metadata;
  int64_t size = 0;
};

// Checks a received archive against the safety limits and the offered size; the paths in byte
// order, implicit parent folders added.
base::Result<std::map<std::string, wormholeZipEntry>> reviewWormholeZip(int fd, int64_t expected);

// The paste engine's fetch over a received file or archive: a tar payload of it.
filetransfer::FetchFunc wormholeArchiveFetch(filetransfer::Metadata metadata, int64_t uncompressed,
                                             bool folder, int fd);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_WORMHOLE_PAYLOAD_H_
