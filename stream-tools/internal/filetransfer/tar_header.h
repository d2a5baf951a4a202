#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_TAR_HEADER_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_TAR_HEADER_H_

#include <cstdint>
#include <map>
#include <string>

#include "stream-tools/internal/filetransfer/time.h"

namespace filetransfer {

// One entry of a tar stream as our codec reads and writes it.
struct TarHeader {
  static constexpr char kTypeRegular = '0';
  static constexpr char kTypeRegularOld = '\0';
  static constexpr char kTypeHardLink = '1';
  static constexpr char kTypeSymlink = '2';
  static constexpr char kTypeDirectory = '5';

  std::string name;
  char type = kTypeRegular;
  int64_t size = 0;
  int64_t mode = 0;
  Time modified;
  // Written as the PAX access time only when set.
  Time accessed;
  std::string link_name;
  // PAX records beyond those the fields above stand for ("TW.metadata" among them).
  std::map<std::string, std::string> pax;
};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_TAR_HEADER_H_
