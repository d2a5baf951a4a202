/*
 * Lowers the name for the comparison only, so "MacOS" and "darwin" both become "Mac" while an
 * unknown name keeps its capitals.
 */
#include "tw_file_explorer/platform_label.h"

#include <cctype>

namespace tw_file_explorer {

std::string platformLabel(std::string_view os) {
  std::string lower(os);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "windows") return "Windows";
  if (lower == "darwin" || lower == "macos") return "Mac";
  if (lower == "linux") return "Linux";
  if (lower == "shared") return "Freigegebene Ordner";
  return std::string(os);
}

}  // namespace tw_file_explorer
