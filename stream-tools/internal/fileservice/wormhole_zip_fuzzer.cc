/*
 * Runs arbitrary bytes as an archive through reviewWormholeZip and, once accepted, through
 * wormholeArchiveFetch, on one in-memory file.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "stream-tools/internal/fileservice/wormhole_payload.h"

// A received archive: reviewed, and when the review passes, turned into the tar payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("wormhole-zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  // The content has to add up to the offered size, so archives totalling 0 or 5 bytes are the ones
  // that reach the fetch.
  for (int64_t expected : {int64_t{0}, int64_t{5}}) {
    auto reviewed = fileservice::reviewWormholeZip(fd, expected);
    if (!reviewed) continue;
    filetransfer::Metadata record;
    record.mode = 0755;
    base::StringWriter sink;
    (void)fileservice::wormholeArchiveFetch(record, expected, true, fd)(base::Context(), "x", sink);
  }
  close(fd);
  return 0;
}
