#include "companion-e2ee/internal/opaque/configuration.h"

#include "base/primitives/argon2.h"
#include "companion-e2ee/internal/opaque/errors.h"

namespace opaque {
namespace {

constexpr size_t kIdentifierCount = 6;
constexpr size_t kArgon2idParameterSize = 12;

void AppendU32(base::Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t ReadU32(base::ByteSpan bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

base::Result<Configuration> Configuration::Create(KeyStretching ksf, base::ByteSpan context) {
  Configuration config;
  config.ksf = ksf;
  config.context.assign(context.begin(), context.end());
  TW_RETURN_IF_ERROR(config.Validate());
  return config;
}

base::Status Configuration::Validate() const {
  if (oprf != OprfSuite::kRistretto255Sha512 || kdf != Kdf::kHkdfSha512 ||
      mac != Mac::kHmacSha512 || hash != Hash::kSha512 || group != AkeGroup::kRistretto255) {
    return base::Fail(ErrConfiguration);
  }
  if (context.size() > kMaxInputSize) return base::Fail(ErrConfiguration);
  switch (ksf.kind) {
    case KeyStretchingKind::kIdentity:
      return base::Ok();
    case KeyStretchingKind::kArgon2id:
      // The lower bounds of Argon2id itself: a pass, a lane, eight blocks of 1 KiB per lane.
      if (ksf.argon2id.passes == 0 || ksf.argon2id.lanes == 0 ||
          ksf.argon2id.memory_kib / 8 < ksf.argon2id.lanes) {
        return base::Fail(ErrConfiguration);
      }
      return base::Ok();
  }
  return base::Fail(ErrConfiguration);
}

base::Bytes Configuration::Serialize() const {
  base::Bytes out = {static_cast<uint8_t>(oprf),     static_cast<uint8_t>(kdf),
                     static_cast<uint8_t>(mac),      static_cast<uint8_t>(hash),
                     static_cast<uint8_t>(ksf.kind), static_cast<uint8_t>(group)};
  out.push_back(static_cast<uint8_t>(context.size() >> 8));
  out.push_back(static_cast<uint8_t>(context.size()));
  base::Append(out, context);
  if (ksf.kind == KeyStretchingKind::kArgon2id) {
    AppendU32(out, ksf.argon2id.passes);
    AppendU32(out, ksf.argon2id.memory_kib);
    AppendU32(out, ksf.argon2id.lanes);
  }
  return out;
}

base::Result<Configuration> Configuration::Parse(base::ByteSpan bytes) {
  if (bytes.size() < kIdentifierCount + 2) return base::Fail(ErrConfiguration);
  Configuration config;
  config.oprf = static_cast<OprfSuite>(bytes[0]);
  config.kdf = static_cast<Kdf>(bytes[1]);
  config.mac = static_cast<Mac>(bytes[2]);
  config.hash = static_cast<Hash>(bytes[3]);
  config.ksf.kind = static_cast<KeyStretchingKind>(bytes[4]);
  config.group = static_cast<AkeGroup>(bytes[5]);
  const size_t context_size = (size_t{bytes[6]} << 8) | bytes[7];
  base::ByteSpan rest = bytes.subspan(kIdentifierCount + 2);
  if (rest.size() < context_size) return base::Fail(ErrConfiguration);
  config.context.assign(rest.begin(), rest.begin() + context_size);
  rest = rest.subspan(context_size);
  if (config.ksf.kind == KeyStretchingKind::kArgon2id) {
    if (rest.size() != kArgon2idParameterSize) return base::Fail(ErrConfiguration);
    config.ksf.argon2id = {ReadU32(rest), ReadU32(rest.subspan(4)), ReadU32(rest.subspan(8))};
  } else if (!rest.empty()) {
    return base::Fail(ErrConfiguration);
  }
  TW_RETURN_IF_ERROR(config.Validate());
  return config;
}

base::Result<SecretDigest> Configuration::Stretch(base::ByteSpan msg) const {
  switch (ksf.kind) {
    case KeyStretchingKind::kIdentity:
      if (msg.size() != kHashSize) return base::Fail(ErrStretch);
      return SecretDigest(msg);
    case KeyStretchingKind::kArgon2id: {
      static constexpr uint8_t kZeroSalt[16] = {};
      auto stretched = primitives::Argon2id(msg, kZeroSalt, {}, {},
                                            {.time_cost = ksf.argon2id.passes,
                                             .memory_kib = ksf.argon2id.memory_kib,
                                             .lanes = ksf.argon2id.lanes,
                                             .output_length = kHashSize});
      if (!stretched) {
        return base::Fail(base::Wrap("OPAQUE key stretching failed: %w", stretched.error()));
      }
      return SecretDigest(*stretched);
    }
  }
  return base::Fail(ErrStretch);
}

}  // namespace opaque
