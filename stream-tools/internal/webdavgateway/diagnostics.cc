/*
 * Numbers URL paths, counts how often a resource's entity tag changes and reduces method names to
 * a fixed set. One mutex guards both tables.
 */
#include "stream-tools/internal/webdavgateway/diagnostics.h"

#include "base/primitives/hash.h"

namespace webdavgateway {

int Diagnostics::Resource(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto it = resources_.find(path); it != resources_.end()) return it->second;
  // Known paths are looked up first, so they keep their number when the table is full. Nothing is
  // ever erased, which makes size plus one the next unused number.
  if (resources_.size() >= kMaxResources) return 0;
  int number = static_cast<int>(resources_.size()) + 1;
  resources_.emplace(path, number);
  return number;
}

int Diagnostics::diagnosticValidatorGeneration(int resource, std::string_view etag) {
  std::array<uint8_t, primitives::kSha256Size> digest{};
  if (!etag.empty()) digest = primitives::Sha256(base::AsBytes(etag));
  std::lock_guard lock(mu_);
  Validator& v = validators_[resource];
  // An empty tag changes nothing. Tags A, A, B, A give generations 1, 1, 2, 3, since only the
  // latest digest is remembered.
  if (!etag.empty() && (v.generation == 0 || v.digest != digest)) {
    v.digest = digest;
    ++v.generation;
  }
  return v.generation;
}

std::string ClassifyMethod(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",    "PUT",     "LOCK",     "MOVE",
                                                "COPY",   "HEAD",    "MKCOL",    "DELETE",
                                                "UNLOCK", "OPTIONS", "PROPFIND", "PROPPATCH"};
  for (std::string_view m : kKnown) {
    if (m == method) return std::string(m);
  }
  return "OTHER";
}

}  // namespace webdavgateway
