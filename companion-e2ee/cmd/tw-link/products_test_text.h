#ifndef COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_TEST_TEXT_H_
#define COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_TEST_TEXT_H_

// What the product connection tests compare: a result as "ok" or its error text, and a file's
// bytes.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace twlinkproducts::testing {

std::string Said(const auto& r) { return r ? std::string("ok") : r.error().Message(); }

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace twlinkproducts::testing

#endif  // COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_TEST_TEXT_H_
