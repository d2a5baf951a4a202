#include "companion-e2ee/cmd/tw-link/owner/owner_test_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"

namespace twlink {

base::Result<std::string> exchangeWithOwner(const std::string& path, std::string_view bytes,
                                            bool end_after) {
  TW_ASSIGN_OR_RETURN(base::UniqueFd fd, dialAgentIPCAt(path));
  // The owner may close before it read everything (a line that is too long), so a failed write
  // is not the test's answer: what comes back is.
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (end_after) shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof(chunk));
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  return reply;
}

}  // namespace twlink
