// Feeds arbitrary bytes to the engine where a peer's message enters it. The first byte picks the
// message; what parses must serialise back to the same bytes, and the step that consumes it may
// refuse but must not crash.

#include <cstdlib>

#include "base/random.h"
#include "companion-e2ee/internal/opaque/client.h"
#include "companion-e2ee/internal/opaque/registration.h"
#include "companion-e2ee/internal/opaque/server.h"
#include "companion-e2ee/internal/opaque/server_setup.h"

namespace {

using opaque::Configuration;

const base::Bytes kPassword = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
const base::Bytes kId = {'i', 'd'};

// Parses bytes into slot and returns a pointer into it, or null when they are refused. The pointer
// lives only as long as the caller's optional. Aborting on a mismatch means that no two different
// inputs may parse to the same message.
template <typename T>
const T* RoundTrip(base::ByteSpan bytes, std::optional<T>& slot) {
  auto message = T::Deserialize(bytes);
  if (!message) return nullptr;
  auto again = message->Serialize();
  if (!base::ConstantTimeEqual(again, bytes)) std::abort();
  slot = std::move(*message);
  return &*slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector to read, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const base::ByteSpan body(data + 1, size - 1);
  const Configuration config = *Configuration::Create(opaque::KeyStretching::Identity(), kId);
  // The whole byte is the seed while only its remainder picks the message: 3 and 8 both reach the
  // KE2 case, with different seeds.
  base::FakeRandom random(data[0]);
  auto setup = opaque::ServerSetup::Generate(random);
  if (!setup) std::abort();

  switch (data[0] % 5) {
    case 0: {
      std::optional<opaque::RegistrationRequest> request;
      if (RoundTrip(body, request)) {
        (void)opaque::CreateRegistrationResponse(config, *setup, *request, kId);
      }
      break;
    }
    case 1: {
      std::optional<opaque::RegistrationResponse> response;
      // Finalizing needs the blind of a request, so one is made first, from the same password.
      auto start = opaque::CreateRegistrationRequest(config, kPassword, random);
      if (start && RoundTrip(body, response)) {
        (void)opaque::FinalizeRegistrationRequest(config, kPassword, start->blind, *response, kId,
                                                  kId, random);
      }
      break;
    }
    case 2: {
      std::optional<opaque::RegistrationRecord> record;
      std::optional<opaque::KE1> ke1;
      // The record alone needs 1 + 192 bytes, and first() below relies on that. What follows must
      // be exactly one 96-byte KE1, so only inputs of 289 bytes reach the server.
      if (size < 1 + opaque::RegistrationRecord::kSize) break;
      if (RoundTrip(body.first(opaque::RegistrationRecord::kSize), record) &&
          RoundTrip(body.subspan(opaque::RegistrationRecord::kSize), ke1)) {
        auto server = opaque::Server::Create(config);
        (void)server->GenerateKE2(*setup, kId, *record, kId, *ke1, kId, random);
      }
      break;
    }
    case 3: {
      std::optional<opaque::KE2> ke2;
      auto client = opaque::Client::Create(config);
      // GenerateKE1 has to run first on this same client: GenerateKE3 is given neither password
      // nor blind.
      if (client->GenerateKE1(kPassword, random) && RoundTrip(body, ke2)) {
        auto login = client->GenerateKE3(kId, kId, *ke2);
        // A KE2 made without the server's secrets must never authenticate.
        if (login) std::abort();
      }
      break;
    }
    case 4: {
      std::optional<opaque::KE3> ke3;
      if (RoundTrip(body, ke3)) {
        // This server has made no KE2, so it has no login to finish and must not hand out a key.
        auto server = opaque::Server::Create(config);
        auto key = server->Finish(*ke3);
        if (key) std::abort();
      }
      break;
    }
  }
  return 0;
}
