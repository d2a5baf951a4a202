// Feeds arbitrary bytes to the attached channel's reader, as the link program's lines would
// arrive, and every state record it hands on through the record writer and back: nothing may
// crash, and a record read back from its own JSON form writes the same text again.
#include <cstdlib>
#include <string>

#include "stream-tools/cmd/control/attached_control.h"
#include "stream-tools/cmd/control/message.h"

namespace {

class BytesReader : public base::Reader {
 public:
  BytesReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Short reads, so that lines also arrive in pieces.
  base::IoResult Read(base::MutableByteSpan out) override {
    if (offset_ == size_) return {0, base::ErrEOF};
    size_t n = std::min({out.size(), size_ - offset_, size_t{7}});
    std::copy(data_ + offset_, data_ + offset_ + n, out.begin());
    offset_ += n;
    return {static_cast<int64_t>(n), std::nullopt};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

void CheckRoundTrip(const control::message& record) {
  std::string text = control::EncodeMessage(record);
  auto again = control::ParseMessage(text);
  if (!again || control::EncodeMessage(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesReader reader(data, size);
  (void)control::readAttached(
      reader, [] {}, CheckRoundTrip);
  auto record = control::ParseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (record) CheckRoundTrip(*record);
  return 0;
}
