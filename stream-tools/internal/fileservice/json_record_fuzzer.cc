/*
 * Feeds arbitrary bytes to the first-value decoder, then runs what decoded through the
 * single-member reads, the event reader and the writer. Input that does not decode ends the run
 * early, since the later steps need a tree.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/service_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = fileservice::DecodeFirstValue(text);
  if (!value.has_value()) return 0;
  fileservice::RecordReader r(&*value);
  std::string s;
  uint64_t u = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  r.String("method", &s);
  r.Uint64("after", &u);
  r.StringList("paths", &list);
  r.StringMap("names", &map);
  (void)fileservice::ServiceEventFromJson(*value);
  (void)fileservice::EncodeJson(*value);
  return 0;
}
