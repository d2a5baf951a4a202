#ifndef COMPANION_E2EE_CSPPRODUCTPACKAGE_REGULAR_FILE_H_
#define COMPANION_E2EE_CSPPRODUCTPACKAGE_REGULAR_FILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace cspproductpackage {

// A reader that asks its context before every read, so that a long hash stops at the next read
// once the context has ended.
class ContextReader : public base::Reader {
 public:
  ContextReader(base::Reader& inner, const base::Context& context)
      : inner_(inner), context_(context) {}
  base::IoResult Read(base::MutableByteSpan out) override;

 private:
  base::Reader& inner_;
  const base::Context& context_;
};

// The whole contents of a regular file (not a symbolic link) of 1 to `max` bytes. The contents
// stay in a buffer that wipes itself.
base::Result<base::SecureBytes> readRegular(const std::filesystem::path& path, size_t max);

// As readRegular into a plain buffer, for payloads of up to 512 MiB that hold no secret: there a
// buffer that wipes itself costs more than it protects. The caller wipes what it rejects.
base::Result<base::Bytes> readRegularPlain(const std::filesystem::path& path, size_t max);

// The SHA-256 of a regular file (not a symbolic link) of exactly `expected_size` bytes, streamed
// through a ContextReader.
base::Result<std::array<uint8_t, 32>> hashRegularContext(const base::Context& context,
                                                         const std::filesystem::path& path,
                                                         uint64_t expected_size);

}  // namespace cspproductpackage

#endif  // COMPANION_E2EE_CSPPRODUCTPACKAGE_REGULAR_FILE_H_
