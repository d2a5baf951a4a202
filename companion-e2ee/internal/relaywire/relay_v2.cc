/*
 * Builds and parses the byte strings that both ends of a relay v2 connection must compute
 * identically. The line and the framed objects feed the transcript; transcript and challenge form
 * the possession message; the completion identity hashes that message again under its own label
 * together with the ticket's digest. Pair handles are derived separately, from a key record
 * encoded exactly and hashed. Changing a byte or the order in any of these steps breaks agreement
 * with the peer.
 */
#include "companion-e2ee/internal/relaywire/relay_v2.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaywire/frame.h"

namespace relaywire {

namespace {

template <typename Key>
base::Result<std::string> PairHandleOf(const Key& key) {
  // The encoding must be exact, because two sides holding equal fields meet only if they hash the
  // same bytes.
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(key);
  if (!encoded) return base::Fail(ErrRelayV2PairKey);
  const std::array<uint8_t, 32> digest = primitives::Sha256(*encoded);
  base::Wipe(*encoded);
  return "v2:" + base::Base64UrlEncode(digest);
}

}  // namespace

std::string relayV2Line(std::string_view kind, std::string_view role,
                        const std::array<uint8_t, 32>& route) {
  std::string line(kRelayV2);
  line.append(" ").append(kind).append(" ").append(role).append(" ");
  line.append(base::Base64UrlEncode(route));
  return line;
}

base::Result<std::array<uint8_t, 32>> decodeRelayV2Route(std::string_view field) {
  std::optional<base::Bytes> route = base::Base64UrlDecode(field);
  std::array<uint8_t, 32> out{};
  // Encoding the decoded bytes again and comparing rejects spellings that decode to the same 32
  // bytes, so each route has a single accepted text form.
  const bool ok = route && route->size() == 32 && base::Base64UrlEncode(*route) == field &&
                  !base::AllZero(*route);
  if (ok) std::copy(route->begin(), route->end(), out.begin());
  // Wiped before the result is examined, so rejected bytes are cleared as well.
  if (route) base::Wipe(*route);
  if (!ok) return base::Fail(ErrRelayV2Route);
  return out;
}

base::Bytes framedObject(base::ByteSpan object) {
  uint8_t prefix[kFrameLengthSize];
  PutFrameLength(static_cast<uint32_t>(object.size()), prefix);
  base::Bytes out(prefix, prefix + kFrameLengthSize);
  out.insert(out.end(), object.begin(), object.end());
  return out;
}

void appendFramedObject(base::SecureBytes& out, base::ByteSpan object) {
  uint8_t prefix[kFrameLengthSize];
  PutFrameLength(static_cast<uint32_t>(object.size()), prefix);
  out.insert(out.end(), prefix, prefix + kFrameLengthSize);
  out.insert(out.end(), object.begin(), object.end());
}

std::array<uint8_t, 32> relayV2Transcript(std::string_view line,
                                          std::initializer_list<base::ByteSpan> framed) {
  base::SecureBytes input(line.begin(), line.end());
  // The LF is added here, so `line` must come without one. The objects must already carry their
  // length prefixes, which keep the boundaries between them part of the hash.
  input.push_back('\n');
  for (base::ByteSpan object : framed) input.insert(input.end(), object.begin(), object.end());
  return primitives::Sha256(input);
}

std::string challengeLine(const std::array<uint8_t, 32>& challenge) {
  return std::string(kChallengePrefix) + base::Base64UrlEncode(challenge) + "\n";
}

std::optional<std::array<uint8_t, 32>> parseChallengeLine(base::ByteSpan line) {
  const std::string_view text = base::AsText(line);
  // The prefix ends in a space and the text in LF, so the two cannot overlap. A match therefore
  // has at least 11 characters, and the subtraction below cannot wrap.
  if (!text.starts_with(kChallengePrefix) || !text.ends_with('\n')) return std::nullopt;
  const std::string_view encoded =
      text.substr(kChallengePrefix.size(), text.size() - kChallengePrefix.size() - 1);
  std::optional<base::Bytes> decoded = base::Base64UrlDecode(encoded);
  if (!decoded || decoded->size() != 32) {
    if (decoded) base::Wipe(*decoded);
    return std::nullopt;
  }
  std::array<uint8_t, 32> challenge{};
  std::copy(decoded->begin(), decoded->end(), challenge.begin());
  base::Wipe(*decoded);
  if (base::AllZero(challenge)) return std::nullopt;
  return challenge;
}

base::SecureBytes possessionMessage(std::string_view label, base::ByteSpan transcript,
                                    base::ByteSpan challenge) {
  base::SecureBytes message;
  // The exact final size, so the appends below do not reallocate.
  message.reserve(label.size() + 1 + transcript.size() + challenge.size());
  message.insert(message.end(), label.begin(), label.end());
  // Ends the label, so that a label and a longer one starting with it cannot run into the
  // transcript alike.
  message.push_back(0);
  message.insert(message.end(), transcript.begin(), transcript.end());
  message.insert(message.end(), challenge.begin(), challenge.end());
  return message;
}

std::array<uint8_t, 32> relayCompletionIdentity(std::string_view label, base::ByteSpan ticket,
                                                base::ByteSpan transcript,
                                                base::ByteSpan challenge) {
  // Hashing the ticket first gives it a fixed 32 bytes at the end of the input, whatever its
  // length.
  const std::array<uint8_t, 32> ticket_digest = primitives::Sha256(ticket);
  base::SecureBytes input = possessionMessage(label, transcript, challenge);
  input.insert(input.end(), ticket_digest.begin(), ticket_digest.end());
  return primitives::Sha256(input);
}

base::Result<std::string> relayV2PairHandle(InitialPairKey key) {
  // `key` is a copy, so the caller's record keeps its own domain. Each overload sets a different
  // domain, which separates the handles of the two kinds.
  key.Domain = std::string(kInitialPairKeyDomain);
  return PairHandleOf(key);
}

base::Result<std::string> relayV2PairHandle(PostJoinPairKey key) {
  key.Domain = std::string(kPostJoinPairKeyDomain);
  return PairHandleOf(key);
}

}  // namespace relaywire
