#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_LOCAL_API_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_LOCAL_API_H_

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/service.h"

namespace fileservice {

inline constexpr size_t kMaxRequestBody = 1 << 20;

// A running local file API: POST /api on 127.0.0.1 behind a fresh bearer token, announced by a
// private connection file. `stop` may be called any number of times; only the first acts, and it
// also runs by itself when the start's context ends.
struct OwnedAPI {
  std::string connection_path;
  std::function<void()> stop;
};

// `service` must outlive the API.
base::Result<OwnedAPI> StartOwnedAPI(const base::Context& ctx, Service* service);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_LOCAL_API_H_
