#ifndef COMPANION_E2EE_INTERNETRELAY_HOOKS_H_
#define COMPANION_E2EE_INTERNETRELAY_HOOKS_H_

// The services a relay deployment may put behind the relay server and that the server hands
// connections to. The link program configures none of them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/internetrelay/conn.h"

namespace internetrelay {

// The Registry service, for connections that open with a Registry line.
class RegistryService {
 public:
  virtual ~RegistryService() = default;
  // Serves one Registry request. `conn`'s buffer may already hold the request behind the line;
  // `line` is the trimmed line with one LF appended; `accepted_at` is the relay clock's reading
  // when the relay took the connection. The relay closes the connection when this returns.
  virtual boost::asio::awaitable<base::Status> ServePreparedConnection(std::shared_ptr<Conn> conn,
                                                                       std::string line,
                                                                       int64_t accepted_at) = 0;
};

// Who serves TLS connections that name the relay's control name. `conn` reads first the
// ClientHello records exactly as the client sent them, then everything after them.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual boost::asio::awaitable<base::Status> HandleConnection(base::Context ctx,
                                                                std::shared_ptr<Conn> conn) = 0;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_HOOKS_H_
