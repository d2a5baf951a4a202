#ifndef TESTING_RAWHTTP_RAW_CONNECTION_H_
#define TESTING_RAWHTTP_RAW_CONNECTION_H_

#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rawhttp {

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// One connection to a loopback server, driven byte by byte.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the server no longer listens.
  bool connected() const { return connected_; }
  // False when the server stopped taking the bytes (it closed or reset the connection).
  bool Send(std::string_view bytes);
  // Ends the sending half: the server sees the end of the request.
  void ShutdownWrite();
  // Ends the connection at once, without waiting for an answer.
  void Close();
  // Reads one answer (without a body for HEAD); nothing when the connection ends first.
  std::optional<Reply> Read(bool head = false);

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

}  // namespace rawhttp

#endif  // TESTING_RAWHTTP_RAW_CONNECTION_H_
