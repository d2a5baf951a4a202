#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_VECTOR_FILE_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_VECTOR_FILE_H_

// Tests only: reads the published vector files beside the repository, and copies bytes for them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/bytes.h"
#include "base/encoding.h"

namespace opaque {

// A copy of `bytes`, for building inputs and expected values.
inline base::Bytes B(base::ByteSpan bytes) { return base::ToBytes(bytes); }

inline nlohmann::json LoadVectorFile(const std::string& name) {
  const char* source_dir = std::getenv("TW_SOURCE_DIR");
  const std::string path =
      std::string(source_dir ? source_dir : ".") + "/../shared/testdata/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return nlohmann::json::object();
  }
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << path << ": " << e.what();
    return nlohmann::json::object();
  }
}

// The hex value of `key` in `object`; a missing or malformed value fails the test.
inline base::Bytes HexField(const nlohmann::json& object, const std::string& key) {
  if (!object.contains(key) || !object[key].is_string()) {
    ADD_FAILURE() << "vector field " << key << " missing";
    return {};
  }
  auto bytes = base::HexDecode(object[key].get<std::string>());
  if (!bytes) ADD_FAILURE() << "vector field " << key << " is not hex";
  return bytes.value_or(base::Bytes{});
}

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_VECTOR_FILE_H_
