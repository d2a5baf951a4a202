#ifndef COMPANION_E2EE_CSPVAULT_FILE_NAMES_H_
#define COMPANION_E2EE_CSPVAULT_FILE_NAMES_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"

namespace cspvault {

inline constexpr std::string_view kHeaderFileName = "vault-header.cbor";
inline constexpr std::string_view kHeadFileName = "vault-head.cbor";
inline constexpr std::string_view kLockFileName = "vault.lock";
inline constexpr std::string_view kRecordsDirectory = "records";
inline constexpr std::string_view kManifestsDirectory = "manifests";
inline constexpr std::string_view kHeadsDirectory = "heads";

// Read bounds of the files the store reads.
inline constexpr size_t kMaxHeaderFileSize = 4096;
inline constexpr size_t kMaxRecordFileSize = 69632;
inline constexpr size_t kMaxHeadFileSize = 2048;

inline constexpr uint64_t kMaxGeneration = (uint64_t{1} << 63) - 1;

// Record ids, digests and MACs of the vault.
using Bytes32 = std::array<uint8_t, 32>;

// A record file is named by what it holds (record id and generation) and by the committed digest
// of its exact bytes, so two different files never share a name.
struct recordFileParts {
  Bytes32 id{};
  uint64_t generation = 0;
  Bytes32 digest{};
};
struct manifestFileParts {
  uint64_t generation = 0;
  Bytes32 digest{};
};

base::Result<std::string> recordFileName(base::ByteSpan record_id, uint64_t generation,
                                         base::ByteSpan digest);
base::Result<std::string> manifestFileName(uint64_t generation, base::ByteSpan digest);
base::Result<recordFileParts> parseRecordFileName(std::string_view name);
base::Result<manifestFileParts> parseManifestFileName(std::string_view name);

// ".tw-stage-" and 32 lowercase hexadecimal digits of 16 random bytes.
base::Result<std::string> randomStageName(base::RandomSource& random);
bool isStageFileName(std::string_view name);

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_FILE_NAMES_H_
