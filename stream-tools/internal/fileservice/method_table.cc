/*
 * Keeps handlers in two maps, one by exact name and one by prefix, and hands each call to a single
 * handler or returns the caller's own error.
 */
#include "stream-tools/internal/fileservice/method_table.h"

namespace fileservice {

void MethodTable::Add(std::string_view method, Handler handler) {
  methods_.insert_or_assign(std::string(method), std::move(handler));
}

void MethodTable::AddFamily(std::string_view prefix, Handler handler) {
  families_.insert_or_assign(std::string(prefix), std::move(handler));
}

CallAnswer MethodTable::Call(const base::Context& ctx, std::string_view method, const Json* args,
                             const base::Error& unknown) const {
  if (auto it = methods_.find(method); it != methods_.end()) return it->second(ctx, method, args);
  const Handler* family = nullptr;
  size_t matched = 0;
  for (const auto& [prefix, handler] : families_) {
    // The null test lets an empty prefix match at all, since 0 > 0 is false. For "share.add",
    // "share." (6) beats "sh" (2).
    if (method.starts_with(prefix) && (family == nullptr || prefix.size() > matched)) {
      family = &handler;
      matched = prefix.size();
    }
  }
  if (family != nullptr) return (*family)(ctx, method, args);
  return Failed(unknown);
}

}  // namespace fileservice
