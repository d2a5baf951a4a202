// Feeds the owner pipe's line reader with arbitrary input in arbitrary chunks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tw_file_explorer/owner_pipe.h"

namespace {

class NoInput final : public tw_file_explorer::OwnerInput {
 public:
  std::function<void()> subscribe(std::function<void(std::string_view)>,
                                  std::function<void()>) override {
    return [] {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tw_file_explorer::ExplorerOwnerPipe;
  int answered = 0;
  ExplorerOwnerPipe pipe([] {}, [](std::string_view) {},
                         [&answered](ExplorerOwnerPipe::ShowDone done) {
                           // Every third raise is answered at once, the others never.
                           if (++answered % 3 == 0) done(base::Ok());
                         });
  NoInput input;
  if (!pipe.start(input)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the chunk size, so that lines split across chunks are reached too.
  const size_t step = size > 0 ? 1 + static_cast<uint8_t>(bytes[0]) % 64 : 1;
  while (!bytes.empty()) {
    const size_t n = std::min(step, bytes.size());
    pipe.receive(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return 0;
}
