#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_TRASH_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_TRASH_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/fileapi/calls.h"
#include "stream-tools/internal/fileservice/json_record.h"

namespace fileservice {

inline constexpr std::string_view kDrivesPath = "tw://windows-drives";
inline constexpr std::string_view kAccessRefused =
    "Zugriff verweigert: Links, Geräte oder virtuelle Systemdateien werden nicht geöffnet";

using fileapi::TrashFailure;

// The answer of `trash`; a refusal of the whole request leaves both lists empty.
struct TrashReport : fileapi::TrashReport {
  // Not written: the call's error, which the answer carries beside the report.
  std::optional<base::Error> error;
};

// Moves one cleaned absolute path to the trash.
using TrashFunc = std::function<base::Status(const base::Context&, const std::string&)>;

// Guards the selection (home folder, root, links, special files, swapped items) and moves each
// item with `trash`, one after another.
TrashReport TrashPaths(const base::Context& ctx, const std::vector<std::string>& paths,
                       bool confirmed, const TrashFunc& trash);

// The trash of this platform: the freedesktop.org layout. Items on the home directory's file
// system go to $XDG_DATA_HOME/Trash; items on another mount go to "$topdir/.Trash/$uid" when the
// administrator made a sticky ".Trash", else to "$topdir/.Trash-$uid", with topdir the item's
// mount point from the mount table.
base::Status NativeTrash(const base::Context& ctx, const std::string& path);

// The drive overview. Linux has no drive letters, so asking for it is refused as on any
// platform without them.
base::Result<Json> BrowserVolumes();
// The overview for a list of drive names ("A:" to "Z:", each once), in their order.
base::Result<Json> VolumeListing(const std::vector<std::string>& drives);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_TRASH_H_
