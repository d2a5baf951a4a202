#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_VERSION_TOKEN_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_VERSION_TOKEN_H_

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace readonlyfs {

// The version token of an entry: 64 lowercase hexadecimal digits of the SHA-256 of
// "device:inode:mode:size:mtime_s:mtime_ns:ctime_s:ctime_ns". Read-only and writable roots compute
// it from the same stat record in the same way, so a token read through one compares equal to the
// token read through the other; the WebDAV gateway uses it as ETag.
std::string VersionToken(const struct stat& st);

// The version of a directory listing: the SHA-256 of the directory's own token, a zero byte and
// the JSON array of its visible names in sorted order, so that every page proves it belongs to the
// same state of the directory as the first.
std::string DirectoryVersion(std::string_view directory_token,
                             const std::vector<std::string>& sorted_names);

// 64 lowercase hexadecimal digits of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_VERSION_TOKEN_H_
