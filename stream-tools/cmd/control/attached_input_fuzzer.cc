// Feeds arbitrary bytes to the attached channel's reader, as the link program's lines would
// arrive, and every state record it hands on through the record writer and back: nothing may
// crash, and a record read back from its own JSON form writes the same text again.
#include <cstdlib>
#include <string>

#include "stream-tools/cmd/control/attached_control.h"
#include "stream-tools/cmd/control/message.h"

namespace {

void CheckRoundTrip(const control::message& record) {
  std::string text = control::EncodeMessage(record);
  auto again = control::ParseMessage(text);
  if (!again || control::EncodeMessage(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Short reads, so that lines also arrive in pieces.
  base::SpanReader reader(base::ByteSpan(data, size), 7);
  (void)control::readAttached(
      reader, [] {}, CheckRoundTrip);
  auto record = control::ParseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (record) CheckRoundTrip(*record);
  return 0;
}
