// The explorer archive's first pass: whatever bytes arrive, an accepted index names only members
// inside the bundle, each once, within the declared-size bounds, with the executable among them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "companion-e2ee/cmd/tw-link/media/explorer_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<twlink::explorerArchiveIndex> index =
      twlink::indexExplorerArchive(base::Context::Background(), base::ByteSpan(data, size));
  if (!index) return 0;
  std::set<std::string> names;
  uint64_t expansion = 0;
  for (const twlink::explorerMember& member : index->members) {
    if (!member.name.starts_with("TWFileExplorer.app/") || !names.insert(member.name).second) {
      std::abort();
    }
    if (member.declared > twlink::kExplorerMaxMember) std::abort();
    expansion += member.declared;
  }
  if (expansion > twlink::kExplorerMaxExpansion) std::abort();
  if (!names.contains(std::string(twlink::kExplorerExecutable))) std::abort();
  for (const auto& [name, target] : index->aliases) {
    if (!twlink::validExplorerAlias(name, target)) std::abort();
  }
  return 0;
}
