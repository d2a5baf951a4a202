#include "companion-e2ee/internal/csprelayclientv2/wire.h"

#include <string>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/internal/csprelayclientv2/attempt.h"

namespace csprelayclientv2 {

using cspcarrier::Task;

namespace {
constexpr std::string_view kChallengePrefix = "CHALLENGE ";
}  // namespace

Task<base::Result<base::SecureBytes>> readBoundedLine(BufferedReader& reader, size_t maximum,
                                                      const AttemptCheck& check) {
  if (maximum == 0 || !check) co_return base::Fail(ErrChannelUnavailable);
  base::SecureBytes line;
  line.reserve(maximum);
  while (line.size() < maximum) {
    if (!check()) co_return base::Fail(ErrChannelUnavailable);
    base::Result<uint8_t> b = co_await reader.ReadByte();
    if (!b) co_return base::Fail(ErrChannelUnavailable);
    line.push_back(*b);
    if (*b == '\n') co_return line;
  }
  co_return base::Fail(ErrChannelUnavailable);
}

base::Result<std::array<uint8_t, 32>> parseChallengeLine(base::ByteSpan line) {
  const std::string_view text = base::AsText(line);
  if (!text.starts_with(kChallengePrefix) || !text.ends_with('\n')) {
    return base::Fail(ErrChannelUnavailable);
  }
  const std::string_view encoded =
      text.substr(kChallengePrefix.size(), text.size() - kChallengePrefix.size() - 1);
  std::optional<base::Bytes> decoded = base::Base64UrlDecode(encoded);
  if (!decoded || decoded->size() != 32) {
    if (decoded) base::Wipe(*decoded);
    return base::Fail(ErrChannelUnavailable);
  }
  std::array<uint8_t, 32> challenge{};
  std::copy(decoded->begin(), decoded->end(), challenge.begin());
  base::Wipe(*decoded);
  if (base::AllZero(challenge)) return base::Fail(ErrChannelUnavailable);
  return challenge;
}

Task<base::Result<std::array<uint8_t, 32>>> readChallenge(BufferedReader& reader,
                                                          const AttemptCheck& check) {
  base::Result<base::SecureBytes> line = co_await readBoundedLine(reader, kMaxChallengeLine, check);
  if (!line) co_return base::Fail(line.error());
  co_return parseChallengeLine(*line);
}

Task<base::Status> writeFull(cspcarrier::Connection& writer, base::ByteSpan data,
                             const AttemptCheck& check) {
  size_t written = 0;
  while (written < data.size()) {
    if (!check || !check()) co_return base::Fail(ErrChannelUnavailable);
    const size_t rest = data.size() - written;
    base::IoResult r = co_await writer.Write(data.subspan(written));
    if (r.count < 0 || static_cast<uint64_t>(r.count) > rest || r.err ||
        r.count == 0) {
      co_return base::Fail(ErrChannelUnavailable);
    }
    written += static_cast<size_t>(r.count);
  }
  co_return base::Ok();
}

base::SecureBytes possessionMessage(std::string_view label, base::ByteSpan transcript,
                                    base::ByteSpan challenge) {
  base::SecureBytes message;
  message.reserve(label.size() + 1 + transcript.size() + challenge.size());
  message.insert(message.end(), label.begin(), label.end());
  message.push_back(0);
  message.insert(message.end(), transcript.begin(), transcript.end());
  message.insert(message.end(), challenge.begin(), challenge.end());
  return message;
}

std::array<uint8_t, 32> relayCompletionIdentity(std::string_view label, base::ByteSpan ticket,
                                                base::ByteSpan transcript,
                                                base::ByteSpan challenge) {
  const std::array<uint8_t, 32> ticket_digest = primitives::Sha256(ticket);
  base::SecureBytes input = possessionMessage(label, transcript, challenge);
  input.insert(input.end(), ticket_digest.begin(), ticket_digest.end());
  return primitives::Sha256(input);
}

base::Result<std::array<uint8_t, 32>> preferredRegistryKey(
    const cspregistrytrust::RegistryTrustBundle& bundle) {
  for (const auto& key : bundle.Keys.items()) {
    if (key.KeyID.size() == bundle.PreferredKeyID.size() &&
        base::ConstantTimeEqual(key.KeyID, bundle.PreferredKeyID) && key.PublicKey.size() == 32) {
      std::array<uint8_t, 32> out{};
      std::copy(key.PublicKey.begin(), key.PublicKey.end(), out.begin());
      return out;
    }
  }
  return base::Fail(ErrChannelUnavailable);
}

void appendObject(base::SecureBytes& out, base::ByteSpan object) {
  const uint32_t n = static_cast<uint32_t>(object.size());
  const uint8_t prefix[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), prefix, prefix + 4);
  out.insert(out.end(), object.begin(), object.end());
}

}  // namespace csprelayclientv2
