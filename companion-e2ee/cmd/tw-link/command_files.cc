#include "companion-e2ee/cmd/tw-link/command_files.h"

#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "companion-e2ee/internal/portableroot/portableroot.h"

namespace twlink {

base::Result<base::SecureBytes> readCommandFile(std::string_view path, size_t bound) {
  return ownerfile::Read(path, bound);
}

base::Status writeCommandJSON(std::string_view path, std::string_view json) {
  TW_RETURN_IF_ERROR(ownerfile::WriteExclusive(path, base::AsBytes(json)));
  return base::Ok();
}

std::string defaultCommandStore() {
  auto root = portableroot::Current();
  if (!root) return "data/sessions";
  return *root + "/data/sessions";
}

}  // namespace twlink
