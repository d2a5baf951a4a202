#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_FILE_DIGEST_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_FILE_DIGEST_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace twlink {

using mediaFileDigest = std::array<uint8_t, 32>;

// The SHA-256 of a regular file of at most `limit` bytes, opened without following a final
// symbolic link and read up to one byte past its size, so that a file growing meanwhile shows.
// None for anything else; `unopened` tells a file that could not be opened at all.
std::optional<mediaFileDigest> digestRegularFile(const std::filesystem::path& path, uint64_t limit,
                                                 bool* unopened = nullptr);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_FILE_DIGEST_H_
