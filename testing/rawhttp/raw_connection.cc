/*
 * Drives one blocking TCP socket: the caller writes whatever request bytes it likes, and Beast
 * parses only the answers. Bytes received beyond one answer stay in buffered_, where the next Read
 * finds them first, so pipelined answers come out one per call.
 */
#include "testing/rawhttp/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rawhttp {

namespace http = boost::beast::http;

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Only a guard against a server that hangs: no test waits for it to pass.
  timeval tv{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() { Close(); }

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into a false return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<Reply> RawConnection::Read(bool head) {
  std::optional<http::response_parser<http::string_body>> parser;
  parser.emplace();
  parser->body_limit(1 << 26);
  parser->skip(head);
  while (true) {
    if (!buffered_.empty()) {
      boost::system::error_code ec;
      size_t used = parser->put(boost::asio::buffer(buffered_), ec);
      // need_more is no failure: what was parsed is dropped below and more is received.
      if (ec && ec != http::error::need_more) return std::nullopt;
      buffered_.erase(0, used);
      if (parser->is_done()) {
        // An interim 100 Continue is not the answer.
        if (parser->get().result_int() != 100) return parser->release();
        // A parser handles one message, so the limit and skip must be set again.
        parser.emplace();
        parser->body_limit(1 << 26);
        parser->skip(head);
        continue;
      }
      // put may stop after the header; parse the leftover before blocking in recv.
      if (used > 0 && !buffered_.empty()) continue;
    }
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace rawhttp
