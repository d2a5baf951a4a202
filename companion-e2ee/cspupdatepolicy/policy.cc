/*
 * Decodes, checks and evaluates signed update policies. Verify takes an envelope through a fixed
 * sequence: strict JSON, bounded base64url, signature, and only then the parsing and validation of
 * the body, so ErrBody implies a signature that verified. VerifyWithKeys runs that sequence once
 * per key and demands a single success. The resulting Verified answers Decision by binary search,
 * which relies on the product order that ValidProducts enforced.
 */
#include "companion-e2ee/cspupdatepolicy/policy.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "base/timestamp.h"

namespace cspupdatepolicy {

namespace {

// The longest unpadded base64url text of `bytes` bytes.
constexpr size_t EncodedLength(size_t bytes) { return (bytes * 4 + 2) / 3; }

// The bytes of an unpadded base64url text of 1 to `max` bytes that encodes back to itself.
std::optional<base::Bytes> DecodeBounded(std::string_view text, size_t max) {
  // The length is bounded before decoding: 64 bytes allow (64 * 4 + 2) / 3 = 86 characters, so a
  // longer text is never decoded.
  if (text.find('=') != std::string_view::npos || text.size() > EncodedLength(max)) {
    return std::nullopt;
  }
  std::optional<base::Bytes> bytes = base::Base64UrlDecode(text);
  // Encoding again catches texts whose unused low bits are not zero: 86 characters carry 516 bits
  // for 512 bits of data, and different last characters could otherwise decode to the same bytes.
  if (!bytes || bytes->empty() || bytes->size() > max || base::Base64UrlEncode(*bytes) != text) {
    if (bytes) base::Wipe(*bytes);
    return std::nullopt;
  }
  return bytes;
}

// Strictly read and written back to exactly `text`: the one form a policy may have.
template <typename T>
bool ReadCanonical(std::string_view text, T& record) {
  return jsonrecord::ReadStrict(text, record) && jsonrecord::WriteConventional(record) == text;
}

// A time that formats back to its own text in the RFC 3339 layout without fractional seconds.
std::optional<base::Timestamp> CanonicalTime(std::string_view text) {
  std::optional<base::Timestamp> t = base::ParseTimestamp(text);
  if (!t || t->nanoseconds != 0 || base::FormatTimestamp(*t) != text) return std::nullopt;
  return t;
}

bool ValidProducts(const std::vector<Product>& products) {
  std::string_view previous;
  for (const Product& p : products) {
    // Strictly ascending order rules out duplicates and is what the binary search in Decision
    // needs. `previous` is empty only before the first entry, since no known product has an empty
    // name.
    if (!KnownProduct(p.product) || (!previous.empty() && p.product <= previous)) return false;
    previous = p.product;
    if (p.minimum_allowed_release < 1 || p.recommended_release < p.minimum_allowed_release ||
        p.latest_url.size() > kMaxLatestURL) {
      return false;
    }
    if (p.download_unavailable) {
      if (!p.latest_url.empty()) return false;
    } else if (p.latest_url.size() < 8 || !p.latest_url.starts_with("https://")) {
      return false;
    }
  }
  return true;
}

bool ValidBody(const Body& body) {
  if (body.format != kBodyFormat || body.revision < 1 || body.products.empty() ||
      body.products.size() > kMaxProducts) {
    return false;
  }
  std::optional<base::Timestamp> published = CanonicalTime(body.published_at);
  if (!published) return false;
  std::optional<base::Timestamp> refresh = CanonicalTime(body.refresh_after);
  // Equal times pass; only a refresh time before publication is refused.
  if (!refresh || refresh->Compare(*published) < 0) return false;
  return ValidProducts(body.products);
}

// Checks the signature over label, zero byte and body, and wipes the caller's `signature` whatever
// the outcome, so it can't be used after this call.
bool SignatureVerifies(base::ByteSpan public_key, base::ByteSpan body, base::Bytes& signature) {
  base::Bytes message(kSignatureLabel.begin(), kSignatureLabel.end());
  message.push_back(0);
  message.insert(message.end(), body.begin(), body.end());
  const bool good = primitives::Ed25519Verify(public_key, message, signature);
  base::Wipe(message);
  base::Wipe(signature);
  return good;
}

}  // namespace

bool KnownProduct(std::string_view product) {
  return std::ranges::find(kProducts, product) != std::end(kProducts);
}

Decision Verified::Decision(std::string_view product, uint64_t current) const {
  cspupdatepolicy::Decision decision{.current = current};
  if (!KnownProduct(product) || current == 0 || body.revision == 0) return decision;
  // lower_bound gives the first entry not below `product`, which may be a different one, hence the
  // comparison of names after it.
  auto entry = std::ranges::lower_bound(body.products, product, {}, &Product::product);
  if (entry == body.products.end() || entry->product != product) return decision;
  decision.minimum = entry->minimum_allowed_release;
  decision.recommended = entry->recommended_release;
  decision.latest_url = entry->latest_url;
  // With minimum 4 and recommended 6, release 3 is discouraged, 4 and 5 have an update available,
  // and 6 is current.
  if (current < entry->minimum_allowed_release) {
    decision.state = kDiscouraged;
  } else if (current < entry->recommended_release) {
    decision.state = kUpdateAvailable;
  } else {
    decision.state = kCurrent;
  }
  return decision;
}

base::Result<Verified> Verify(base::ByteSpan envelope, base::ByteSpan public_key) {
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes ||
      public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrEnvelope);
  }
  Envelope outer;
  if (!ReadCanonical(base::AsText(envelope), outer) || outer.format != kEnvelopeFormat) {
    return base::Fail(ErrEnvelope);
  }
  std::optional<base::Bytes> body = DecodeBounded(outer.body, kMaxBodyBytes);
  if (!body) return base::Fail(ErrEncoding);
  std::optional<base::Bytes> signature =
      DecodeBounded(outer.signature, primitives::kEd25519SignatureSize);
  // DecodeBounded only caps the size, so a shorter signature has to be refused here.
  if (!signature || signature->size() != primitives::kEd25519SignatureSize) {
    if (signature) base::Wipe(*signature);
    base::Wipe(*body);
    return base::Fail(ErrSignature);
  }
  if (!SignatureVerifies(public_key, *body, *signature)) {
    base::Wipe(*body);
    return base::Fail(ErrSignature);
  }
  Verified verified;
  if (!ReadCanonical(base::AsText(*body), verified.body) || !ValidBody(verified.body)) {
    base::Wipe(*body);
    return base::Fail(ErrBody);
  }
  // The caller's span may end after this call, so the envelope is copied; the body bytes are moved
  // instead, as nothing below needs them.
  verified.envelope.assign(envelope.begin(), envelope.end());
  verified.canonical_body = std::move(*body);
  return verified;
}

base::Result<Verified> VerifyWithKeys(base::ByteSpan envelope,
                                      std::span<const base::Bytes> keys) {
  std::optional<Verified> only;
  size_t verifying = 0;
  // The loop goes on after a success because a second verifying key must turn the result into a
  // failure.
  for (const base::Bytes& key : keys) {
    base::Result<Verified> verified = Verify(envelope, key);
    if (!verified) continue;
    if (++verifying == 1) only = std::move(*verified);
  }
  if (verifying != 1) return base::Fail(ErrManufacturerSignature);
  return std::move(*only);
}

}  // namespace cspupdatepolicy
