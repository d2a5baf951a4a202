#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream-tools/internal/filetransfer/receiver.h"

// Feeds the input as a payload stream into a receiver whose stage lies in a scratch folder, and
// removes the stage again after every input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char dir[] = "/tmp/tw-payload-fuzz-XXXXXX";
  static filetransfer::RootedDir* scratch = [] {
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    // Every stage is removed after its input, so the folder is empty at the end.
    std::atexit([] { ::rmdir(dir); });
    auto root = filetransfer::RootedDir::Open(dir);
    if (!root) __builtin_trap();
    return new filetransfer::RootedDir(std::move(*root));
  }();
  auto receiver = filetransfer::beginReceive(base::Context::Background(), *scratch, ".tw-paste-f");
  if (!receiver) __builtin_trap();
  (void)(*receiver)->Write(base::ByteSpan(data, size));
  (void)(*receiver)->finish(filetransfer::Result{});
  for (const filetransfer::ReceivedEntry& entry : (*receiver)->entries()) {
    if (!filetransfer::validArchiveName(entry.original_path)) __builtin_trap();
  }
  (*receiver)->cleanup();
  return 0;
}
