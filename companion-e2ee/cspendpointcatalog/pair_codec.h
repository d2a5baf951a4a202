#ifndef COMPANION_E2EE_CSPENDPOINTCATALOG_PAIR_CODEC_H_
#define COMPANION_E2EE_CSPENDPOINTCATALOG_PAIR_CODEC_H_

// The stored cursor and lifecycle records keep some small rows as CBOR arrays of fixed length
// rather than maps (a sequence with its digest, an attachment with its retired flag). Such a row
// declares its elements once, in order, as `kElements`; this codec drives encoder and decoder
// from that one declaration, as cspwire::Fields does for maps.

#include <tuple>

#include "companion-e2ee/cspwire/cbor.h"

namespace cspendpointcatalog {

template <typename T>
concept ElementRecord = requires { T::kElements; };

}  // namespace cspendpointcatalog

namespace cspwire {

template <cspendpointcatalog::ElementRecord T>
struct Codec<T> {
  static constexpr size_t kCount = std::tuple_size_v<std::decay_t<decltype(T::kElements)>>;

  template <typename S>
  static void Encode(Encoder<S>& e, const T& v) {
    e.Head(Major::kArray, kCount);
    std::apply(
        [&](auto... member) {
          (Codec<std::decay_t<decltype(v.*member)>>::Encode(e, v.*member), ...);
        },
        T::kElements);
  }

  static base::Status Decode(Decoder& d, T& v, const char* field) {
    Decoder::Head h = d.ReadHead();
    if (h.major != Major::kArray || h.arg != kCount) {
      return std::unexpected(internal::TypeError(h.major, field, "array of fixed length"));
    }
    base::Status st;
    std::apply(
        [&](auto... member) {
          ((st = st ? Codec<std::decay_t<decltype(v.*member)>>::Decode(d, v.*member, field) : st),
           ...);
        },
        T::kElements);
    return st;
  }

  static bool IsEmpty(const T&) { return false; }
};

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPENDPOINTCATALOG_PAIR_CODEC_H_
