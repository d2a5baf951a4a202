// The decoders of what a peer sends to the shares: read-only and write arguments, the granted
// calls' arguments, the answers read back from the peer, and the peer-error mapping. The first
// byte picks the decoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream-tools/internal/fileservice/remote_shares.h"
#include "stream-tools/internal/fileservice/share_args.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      (void)fileservice::DecodeReadOnlyArgs(text);
      // The local API's reader of decoded arguments agrees with the reader of their text.
      if (auto tree = fileservice::DecodeFirstValue(text)) {
        const std::string compact = fileservice::EncodeJson(*tree);
        auto from_text = fileservice::DecodeReadOnlyArgs(compact);
        auto from_tree = fileservice::ReadOnlyArgsFromTree(&*tree);
        if (static_cast<bool>(from_text) != static_cast<bool>(from_tree)) __builtin_trap();
        if (from_text && jsonrecord::Write(*from_text) != jsonrecord::Write(*from_tree)) {
          __builtin_trap();
        }
      }
      break;
    }
    case 1: {
      auto decoded = fileservice::DecodeWriteArgs(text);
      if (!decoded) break;
      auto append = fileservice::ReadWriteArgs<fileservice::WriteAppendArgs>(*decoded);
      if (!append) break;
      auto data = fileservice::DecodeWriteData(append->data);
      if (data && data->size() > fileservice::kMaxWriteData) __builtin_trap();
      break;
    }
    case 2:
      (void)fileservice::DecodeGrantedSelectArgs(text);
      (void)fileservice::DecodeGrantedPasteArgs(text);
      break;
    case 3: {
      auto tree = fileservice::DecodeFirstValue(text);
      if (tree) {
        (void)fileservice::EntryFromJson(*tree);
        (void)fileservice::PageFromJson(*tree);
      }
      break;
    }
    default: {
      const base::Error peer(std::string(fileservice::kRemotePrefix) + std::string(text));
      (void)fileservice::remoteReadOnlyError(peer);
      const base::Error mapped = fileservice::remoteWritableError(peer);
      // A partial removal is rebuilt only from a text that reads back the same.
      if (const auto* partial = base::As<writefs::PartialRemoveError>(mapped)) {
        if (partial->Text() != text) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
