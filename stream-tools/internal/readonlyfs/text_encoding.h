#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_TEXT_ENCODING_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_TEXT_ENCODING_H_

#include <string>
#include <string_view>

namespace readonlyfs {

// Appends `text` as a JSON string the way the file service's JSON writer does: HTML-safe ("<",
// ">" and "&" as \u003c, \u003e, \u0026), U+2028 and U+2029 escaped, and each byte that is not
// part of valid UTF-8 replaced by \ufffd. Directory versions hash names in exactly this form, so
// it must never change.
void AppendJsonString(std::string& out, std::string_view text);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD, as AppendJsonString
// replaces it: what a reader of that JSON text gets back.
std::string ReplaceInvalidUtf8(std::string_view text);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_TEXT_ENCODING_H_
