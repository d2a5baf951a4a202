// Reads arbitrary bytes with the quick reader of plain documents and with the library's parser:
// whatever the quick reader does not decline, it reads exactly as the library does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/jsonrecord/plain_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string disagreement = jsonrecord::internal::PlainDisagreement(text);
  if (!disagreement.empty()) {
    std::fprintf(stderr, "quick reader %s\n", disagreement.c_str());
    std::abort();
  }
  return 0;
}
