#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_EXPLORER_ARCHIVE_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_EXPLORER_ARCHIVE_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

// The file explorer as the product package carries it: the archive `tw-file-explorer.zip`,
// checked member by member, unpacked into a private directory and verified again before every
// start and show of the explorer.
namespace twlink {

inline constexpr std::string_view kExplorerExecutable =
    "TWFileExplorer.app/Contents/MacOS/tw_file_explorer";
inline constexpr std::string_view kExplorerDirectoryPrefix = "tw-explorer-owner-";

inline constexpr uint64_t kExplorerMaxArchive = uint64_t{512} << 20;
inline constexpr uint64_t kExplorerMaxMembers = 10000;
inline constexpr size_t kExplorerMaxName = 4096;
inline constexpr uint64_t kExplorerMaxMember = uint64_t{512} << 20;
inline constexpr uint64_t kExplorerMaxExpansion = uint64_t{2} << 30;
inline constexpr uint64_t kExplorerMaxAlias = 4096;

inline const base::Error& ErrExplorerArchiveUnavailable =
    base::Sentinel("explorer archive unavailable");
inline const base::Error& ErrExplorerArchiveRejected = base::Sentinel("explorer archive rejected");
inline const base::Error& ErrExplorerPathRejected =
    base::Sentinel("explorer archive path rejected");
inline const base::Error& ErrExplorerAliasRejected = base::Sentinel("explorer alias rejected");
inline const base::Error& ErrExplorerAliasUnavailable =
    base::Sentinel("explorer alias unavailable");
inline const base::Error& ErrExplorerExpansionRejected =
    base::Sentinel("explorer archive expansion rejected");
inline const base::Error& ErrExplorerExecutableMissing =
    base::Sentinel("explorer executable missing");
inline const base::Error& ErrExplorerOwnerUnavailable =
    base::Sentinel("explorer owner unavailable");
inline const base::Error& ErrExplorerMemberOpenUnavailable =
    base::Sentinel("explorer archive member unavailable");
inline const base::Error& ErrExplorerMemberUnavailable =
    base::Sentinel("explorer member unavailable");
inline const base::Error& ErrExplorerMemberDamaged = base::Sentinel("explorer member damaged");
inline const base::Error& ErrExplorerDirectoryUnavailable =
    base::Sentinel("explorer directory unavailable");
inline const base::Error& ErrExplorerAliasDirectoryUnavailable =
    base::Sentinel("explorer alias directory unavailable");
inline const base::Error& ErrExplorerExecutableRejected =
    base::Sentinel("explorer executable rejected");
inline const base::Error& ErrExplorerAliasChanged = base::Sentinel("explorer alias changed");
inline const base::Error& ErrExplorerAliasEscaped = base::Sentinel("explorer alias escaped");
inline const base::Error& ErrExplorerMemberChanged = base::Sentinel("explorer member changed");
inline const base::Error& ErrExplorerNotExecutable =
    base::Sentinel("explorer executable not executable");

using explorerDigest = std::array<uint8_t, 32>;

// The unpacked explorer. Member names are the archive's with one trailing "/" removed; their
// paths on disk are `directory` joined with the name.
struct explorerBundle {
  std::string directory;
  std::map<std::string, explorerDigest> digests;
  std::map<std::string, std::string> aliases;

  // Verifies the unpacked copy against what unpacking recorded.
  base::Status check(const base::Context& ctx) const;
  // Removes the directory with everything in it; an empty bundle is left.
  void Remove();
};

// One member as the first pass over the archive found it acceptable.
struct explorerMember {
  enum class Kind { kDirectory, kFile, kAlias };
  std::string name;
  Kind kind = Kind::kFile;
  uint64_t declared = 0;
  bool executable = false;  // any execute bit in the member's mode
  uint64_t index = 0;       // its position in the archive
};

// The first pass: every member's name, type and declared size, and the version links of the
// frameworks with their targets. What the fuzz target runs.
struct explorerArchiveIndex {
  std::vector<explorerMember> members;
  std::map<std::string, std::string> aliases;
};
base::Result<explorerArchiveIndex> indexExplorerArchive(const base::Context& ctx,
                                                        base::ByteSpan archive);

// Checks and unpacks the archive into a new private directory in the user's temporary
// directory; every failure leaves no directory behind.
base::Result<explorerBundle> unpackExplorerBundle(const base::Context& ctx, base::ByteSpan archive);

// Whether `name` is one of a standard framework directory's version links pointing at `target`.
bool validExplorerAlias(std::string_view name, std::string_view target);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_EXPLORER_ARCHIVE_H_
