// The decoders of what reaches a mount from outside: the helper's reply line, the connection
// file, the mount table and the status file. The first byte picks the decoder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream-tools/cmd/webdav/records.h"
#include "stream-tools/internal/fileservice/native_mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      for (const char* mode : {"ro", "rw"}) {
        auto reply = webdav::ParseHelperReply(text, mode);
        if (reply && reply->status != 0) __builtin_trap();
      }
      break;
    }
    case 1: {
      auto address = webdav::ParseConnectionFile(text);
      if (address && (!address->url.starts_with("http://127.0.0.1") || address->token.size() < 32 ||
                      address->port == 0)) {
        __builtin_trap();
      }
      break;
    }
    case 2:
      for (const webdav::MountEntry& entry : webdav::ParseMountInfo(text)) {
        if (entry.mount_point.size() > text.size() || entry.source.size() > text.size()) {
          __builtin_trap();
        }
      }
      break;
    case 3:
      (void)fileservice::ParseMountStatus(text);
      break;
  }
  return 0;
}
