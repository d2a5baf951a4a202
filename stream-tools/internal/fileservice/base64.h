#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_BASE64_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace fileservice {

// Standard padded base64, as the file service writes byte strings in JSON and packets.
std::string Base64Encode(base::ByteSpan bytes);
std::optional<base::Bytes> Base64Decode(std::string_view text);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_BASE64_H_
