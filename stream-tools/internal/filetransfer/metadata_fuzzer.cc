#include <cstddef>
#include <cstdint>
#include <string>

#include "stream-tools/internal/filetransfer/metadata.h"

// Decodes the input as a "TW.metadata" PAX record and checks that what decodes is written again
// as a text that decodes to the same record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  filetransfer::TarHeader header;
  header.mode = 0644;
  header.pax[std::string(filetransfer::kMetadataPaxKey)] =
      std::string(reinterpret_cast<const char*>(data), size);
  const filetransfer::Metadata metadata = filetransfer::decodeMetadata(header);
  const std::string text = filetransfer::MetadataJson(metadata);
  filetransfer::Metadata again;
  if (!filetransfer::DecodeMetadataJson(text, again) || filetransfer::MetadataJson(again) != text) {
    __builtin_trap();
  }
  return 0;
}
