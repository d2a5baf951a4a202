// Feeds arbitrary relay bytes to what the client reads before the data phase: the challenge line
// and the acknowledgement, plain and bound, read a byte at a time through the buffered reader in
// pieces of the size the first byte gives. Nothing may crash; a challenge that is taken must be
// the 54-byte canonical line of 32 bytes that are not all zero.

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "base/encoding.h"
#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/internal/csprelayclientv2/product.h"
#include "companion-e2ee/internal/csprelayclientv2/test_support.h"

namespace {

const cspproductadmission::Admission& LinkAdmission() {
  static const cspproductadmission::Admission admission = [] {
    using namespace cspproductrelease::testing;
    const ReleaseKey key = ReleaseKey::FromByte(0x11);
    auto local = cspproductrelease::Verify(
        SignBody(NewBody("tw-link", 5, base::Bytes(32, 7), key, {{"tw-relay", 1}}), key),
        key.public_key);
    if (!local) std::abort();
    return cspproductadmission::Admission{*local, {key.public_key}};
  }();
  return admission;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const base::Bytes input(data + 1, data + size);
  boost::asio::io_context io;
  auto fake =
      std::make_shared<cspcarrier::FakeConnection>(io.get_executor(), std::nullopt, input, chunk);
  csprelayclientv2::BufferedReader reader(fake, 4096);
  const csprelayclientv2::AttemptCheck check = [] { return base::Ok(); };
  auto challenge = csprelayclientv2::RunUntilDone(io, csprelayclientv2::readChallenge(reader, check));
  if (challenge) {
    const std::string line = "CHALLENGE " + base::Base64UrlEncode(*challenge) + "\n";
    if (line.size() != 54 || base::AsText(base::ByteSpan(input).first(54)) != line ||
        base::AllZero(*challenge)) {
      std::abort();
    }
  }
  const std::array<uint8_t, 32> registry_key{2}, completion{1};
  (void)csprelayclientv2::RunUntilDone(
      io, csprelayclientv2::readAcknowledgement(reader, check, LinkAdmission(), registry_key,
                                                completion));
  (void)csprelayclientv2::RunUntilDone(
      io, csprelayclientv2::readAcknowledgement(reader, check, {}, registry_key, completion));
  (void)csprelayclientv2::parseChallengeLine(input);
  return 0;
}
