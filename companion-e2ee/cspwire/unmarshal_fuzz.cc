// Feeds arbitrary bytes to the strict decoder: whatever it accepts must encode back to the very
// same bytes, and nothing may crash or read out of bounds.

#include <cstdlib>

#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/test_records.h"

namespace {

template <typename T>
void Check(base::ByteSpan data) {
  T record;
  if (!cspwire::UnmarshalExact(data, record)) return;
  auto again = cspwire::MarshalExact(record);
  if (!again || base::ByteSpan(*again).size() != data.size() ||
      !std::equal(again->begin(), again->end(), data.begin())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteSpan input(data, size);
  Check<cspwire::Envelope>(input);
  Check<cspwire::testing::JoinIntentBody>(input);
  Check<cspwire::testing::Deployment>(input);
  Check<cspwire::List<cspwire::List<uint64_t>>>(input);
  return 0;
}
