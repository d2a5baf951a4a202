// Decodes arbitrary answers of the file service the way the client does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream-tools/internal/fileapi/entry.h"
#include "tw_file_explorer/file_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned status = data[0] % 2 == 0 ? 200 : 500;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = tw_file_explorer::decodeAnswer(status, body);
  if (decoded) (void)tw_file_explorer::recordOf<fileapi::Listing>(*decoded);
  return 0;
}
