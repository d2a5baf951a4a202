/*
 * Copies JSON text in one pass, dropping the spaces, tabs and line breaks that lie outside string
 * literals.
 */
#include "base/jsonrecord/compact.h"

namespace jsonrecord {

std::string WithoutSpace(std::string_view value) {
  std::string compact;
  compact.reserve(value.size());
  bool in_string = false, escaped = false;
  for (char c : value) {
    if (in_string) {
      compact.push_back(c);
      // The character after a backslash is never special, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      compact.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      compact.push_back(c);
    }
  }
  return compact;
}

}  // namespace jsonrecord
