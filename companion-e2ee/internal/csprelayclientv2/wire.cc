/*
 * Moves handshake bytes over the connection in small steps, asking the attempt's check before each
 * read or write. readChallenge takes a bounded line from readBoundedLine and hands it to
 * parseChallengeLine; writeFull is the sending side, and preferredRegistryKey picks a key without
 * any I/O. Failures are folded into ErrChannelUnavailable, so a caller can't tell a stale attempt
 * from a bad peer.
 */
#include "companion-e2ee/internal/csprelayclientv2/wire.h"

#include <string>

#include "base/encoding.h"
#include "companion-e2ee/internal/csprelayclientv2/attempt.h"

namespace csprelayclientv2 {

using cspcarrier::Task;

Task<base::Result<base::SecureBytes>> readBoundedLine(BufferedReader& reader, size_t maximum,
                                                      const AttemptCheck& check) {
  // An empty std::function would throw when called, so it is refused before the loop.
  if (maximum == 0 || !check) co_return base::Fail(ErrChannelUnavailable);
  base::SecureBytes line;
  line.reserve(maximum);
  while (line.size() < maximum) {
    if (!check()) co_return base::Fail(ErrChannelUnavailable);
    base::Result<uint8_t> b = co_await reader.ReadByte();
    if (!b) co_return base::Fail(ErrChannelUnavailable);
    line.push_back(*b);
    // With a maximum of 3, "OK\n" returns here at its third byte, while "OKAY\n" fails after
    // "OKA", which is then already consumed.
    if (*b == '\n') co_return line;
  }
  co_return base::Fail(ErrChannelUnavailable);
}

base::Result<std::array<uint8_t, 32>> parseChallengeLine(base::ByteSpan line) {
  std::optional<std::array<uint8_t, 32>> challenge = relaywire::parseChallengeLine(line);
  if (!challenge) return base::Fail(ErrChannelUnavailable);
  return *challenge;
}

Task<base::Result<std::array<uint8_t, 32>>> readChallenge(BufferedReader& reader,
                                                          const AttemptCheck& check) {
  base::Result<base::SecureBytes> line =
      co_await readBoundedLine(reader, relaywire::kMaxChallengeLine, check);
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
    // A count of 0 fails because the loop would otherwise spin without progress, and one above the
    // rest would carry `written` past the end.
    if (r.count < 0 || static_cast<uint64_t>(r.count) > rest || r.err ||
        r.count == 0) {
      co_return base::Fail(ErrChannelUnavailable);
    }
    written += static_cast<size_t>(r.count);
  }
  co_return base::Ok();
}

base::Result<std::array<uint8_t, 32>> preferredRegistryKey(
    const cspregistrytrust::RegistryTrustBundle& bundle) {
  for (const auto& key : bundle.Keys.items()) {
    // A preferred key of another length is passed over and the search goes on.
    if (key.KeyID.size() == bundle.PreferredKeyID.size() &&
        base::ConstantTimeEqual(key.KeyID, bundle.PreferredKeyID) && key.PublicKey.size() == 32) {
      std::array<uint8_t, 32> out{};
      std::copy(key.PublicKey.begin(), key.PublicKey.end(), out.begin());
      return out;
    }
  }
  return base::Fail(ErrChannelUnavailable);
}

}  // namespace csprelayclientv2
