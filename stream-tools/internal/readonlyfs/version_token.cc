/*
 * Builds the SHA-256 hex strings that stand for the state of an entry. VersionToken hashes a text
 * made from stat fields, and DirectoryVersion hashes such a token together with the listed names.
 */
#include "stream-tools/internal/readonlyfs/version_token.h"

#include <cinttypes>
#include <cstdio>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/text_encoding.h"

namespace readonlyfs {

std::string Sha256Hex(std::string_view data) {
  return base::HexEncode(primitives::Sha256(base::AsBytes(data)));
}

std::string VersionToken(const struct stat& st) {
  const privatefs::Identity id = privatefs::Key(st);
  // Eight numbers of at most 20 characters and seven colons take at most 167 characters, so the
  // text is never cut and `n` stays within the buffer.
  char text[256];
  int n = std::snprintf(
      text, sizeof text,
      "%" PRIu64 ":%" PRIu64 ":%u:%" PRId64 ":%" PRId64 ":%" PRId64 ":%" PRId64 ":%" PRId64,
      id.device, id.inode, static_cast<unsigned>(st.st_mode), static_cast<int64_t>(st.st_size),
      static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
      static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec));
  return Sha256Hex(std::string_view(text, static_cast<size_t>(n)));
}

std::string DirectoryVersion(std::string_view directory_token,
                             const std::vector<std::string>& sorted_names) {
  // Names "a" and "b" give ["a","b"], no names give []. The order counts: the caller must sort.
  std::string names = "[";
  for (size_t i = 0; i < sorted_names.size(); ++i) {
    if (i > 0) names += ",";
    AppendJsonString(names, sorted_names[i]);
  }
  names += "]";
  primitives::Sha256Hasher hash;
  hash.Update(base::AsBytes(directory_token));
  // Marks where the token ends and the names begin.
  const uint8_t zero = 0;
  hash.Update(base::ByteSpan(&zero, 1));
  hash.Update(base::AsBytes(names));
  return base::HexEncode(hash.Final());
}

}  // namespace readonlyfs
