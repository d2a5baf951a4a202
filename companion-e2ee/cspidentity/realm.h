#ifndef COMPANION_E2EE_CSPIDENTITY_REALM_H_
#define COMPANION_E2EE_CSPIDENTITY_REALM_H_

#include <string>
#include <utility>

#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspidentity {

inline const base::Error& ErrRealmRejected = base::Sentinel("identity realm rejected");

// The identity space a public ID belongs to; a text on the wire.
class Realm {
 public:
  Realm() = default;
  explicit Realm(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // The identity text rule with bounds 1 and 128.
  base::Status Validate() const;

  bool operator==(const Realm&) const = default;

 private:
  std::string text_;
};

}  // namespace cspidentity

template <>
struct cspwire::Codec<cspidentity::Realm> {
  template <typename S>
  static void Encode(Encoder<S>& e, const cspidentity::Realm& v) {
    e.Text(v.text());
  }
  static base::Status Decode(Decoder& d, cspidentity::Realm& v, const char* field) {
    std::string text;
    TW_RETURN_IF_ERROR(Codec<std::string>::Decode(d, text, field));
    v = cspidentity::Realm(std::move(text));
    return base::Ok();
  }
  static bool IsEmpty(const cspidentity::Realm& v) { return v.text().empty(); }
};

#endif  // COMPANION_E2EE_CSPIDENTITY_REALM_H_
