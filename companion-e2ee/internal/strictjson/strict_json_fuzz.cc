// Feeds arbitrary text to the strict JSON reader, both as a bare document and through a reader of
// the package manifest's shape. Nothing may crash or leak.

#include <string>

#include "companion-e2ee/internal/strictjson/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)strictjson::Decode(text, [](const strictjson::Value&) { return base::Ok(); });
  std::string format, name, digest;
  uint64_t bytes = 0;
  (void)strictjson::Decode(text, [&](const strictjson::Value& root) {
    return root.ReadObject({
        {"format", &format},
        {"files", strictjson::Handler([&](const strictjson::Value& files) {
           return files.ReadArray(16, [&](const strictjson::Value& file) {
             return file.ReadObject({{"name", &name}, {"bytes", &bytes}, {"sha256", &digest}});
           });
         })},
    });
  });
  return 0;
}
