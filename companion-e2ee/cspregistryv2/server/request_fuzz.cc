// Runs arbitrary request bytes through the engine against a fixed state, as the front end does
// with what a client sends. Nothing may crash, and a request that is answered is answered again
// with the very same bytes.
//
// The seeds in corpus/request are written and kept valid by ServerSeedsTest.StaySeedsValid.

#include <cstdint>
#include <cstdlib>

#include "companion-e2ee/cspregistryv2/server/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = cspregistryv2::testing;
  static t::EngineFixture* fixture = [] {
    auto* f = new t::EngineFixture();
    f->Register(t::SampleIdentity("agent", 123456789, 0x21), 0x01);
    return f;
  }();
  static const base::Bytes kFixed = fixture->store->encoded();
  fixture->store->set(kFixed);
  const base::ByteSpan raw(data, size);
  auto first = fixture->Execute(raw);
  if (!first) return 0;
  auto second = fixture->Execute(raw, t::kNowMS + 1);
  if (!second || *second != *first) std::abort();
  return 0;
}
