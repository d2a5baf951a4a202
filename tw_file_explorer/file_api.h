#ifndef TW_FILE_EXPLORER_FILE_API_H_
#define TW_FILE_EXPLORER_FILE_API_H_

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/job_runner.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "stream-tools/internal/fileapi/events.h"
#include "tw_file_explorer/ui_timers.h"

namespace tw_file_explorer {

// The arguments and results of the file API travel through the client as the compact text of
// one JSON value (jsonrecord::Raw): the explorer writes and reads them as records, and the client
// passes on what it does not look at without reading it into a record of its own.

// A record of the file API read from an answer's value as the explorer takes the service's
// answers: a member of another type counts as absent, and a value that is no object reads as
// the empty record.
// Members that are absent keep what `defaults` holds.
template <jsonrecord::Record T>
T recordOf(const jsonrecord::Raw& value, T defaults = T{}) {
  T out = defaults;
  if (!jsonrecord::Read(value.text, out, jsonrecord::Policy::kBestEffort)) return defaults;
  return out;
}

// The value of a record of the file API, for the arguments and results the explorer passes on.
template <jsonrecord::Record T>
jsonrecord::Raw jsonOf(const T& record) {
  return jsonrecord::Raw{jsonrecord::Write(record)};
}

// The kinds of failure the screen tells apart. A failure's text is what the banner shows; its
// kind is found with base::Is.
// A text meant for the user, shown unchanged (the file service's own error texts among them).
inline const base::Error& ErrFileServiceException = base::Sentinel("file service exception");
// The service answered with a status other than 200, or not in HTTP at all.
inline const base::Error& ErrHttp = base::Sentinel("file service http error");
// The service could not be reached, or the connection broke.
inline const base::Error& ErrSocket = base::Sentinel("file service socket error");
// A connection file, a URL or an answer that is not what it must be.
inline const base::Error& ErrFormat = base::Sentinel("file service format error");
// An answer of the wrong JSON type.
inline const base::Error& ErrType = base::Sentinel("file service type error");

base::Error FileServiceException(std::string message);
// True for the failures that mean the service is gone: HTTP and socket errors.
bool isServiceLost(const base::Error& err);

inline constexpr std::string_view kServiceMissing =
    "Der portable Dateidienst fehlt im App-Paket. Alternativ mit der Verbindungsdatei eines "
    "aktiven Empfängers starten.";
inline constexpr std::string_view kServiceStartFailed =
    "Der lokale Dateidienst konnte nicht gestartet werden.";
inline constexpr std::string_view kBadServiceAddress = "Ungültige lokale Dateidienst-Adresse";

// Where fromConfig finds things. The program uses the defaults.
struct FileApiOptions {
  // The folder that holds TWFileService; empty: the folder of this program's executable.
  std::string serviceDirectory;
  // Times the wait for the private service's first line; required.
  Timers* timers = nullptr;
  std::chrono::nanoseconds firstLineTimeout = std::chrono::seconds(10);
};

// The explorer's client of its file service: one loopback endpoint, one bearer token, one JSON
// request per call, several calls in flight at once. Every call runs on the UI task. A client
// that started the file service ends it when it is closed.
class HttpFileApi {
 public:
  // A client for the connection file at `path`; with no path, a private file service is started
  // first. The client is a GrantedShareFileApi when the remote side offers granted shares only.
  static boost::asio::awaitable<base::Result<std::shared_ptr<HttpFileApi>>> fromConfig(
      std::optional<std::string> path, FileApiOptions options);

  virtual ~HttpFileApi();
  HttpFileApi(const HttpFileApi&) = delete;
  HttpFileApi& operator=(const HttpFileApi&) = delete;

  // One method on one side ("local" or "remote"); empty arguments are sent as an empty object,
  // and the result must be an object.
  virtual boost::asio::awaitable<base::Result<jsonrecord::Raw>> call(std::string side,
                                                                     std::string method,
                                                                     jsonrecord::Raw args);
  // The event records after `cursor`.
  boost::asio::awaitable<base::Result<std::vector<fileapi::ServiceEvent>>> events(int64_t cursor);
  // Aborts the calls in flight and, for a private service, closes its input so that it stops.
  void close();

  // Requests sent and not yet answered.
  size_t callsInFlight() const;
  // The pid of the private service this client started, or -1.
  pid_t servicePid() const { return process_ ? process_->pid : -1; }

  struct Endpoint {
    std::string host;
    uint16_t port = 80;
  };
  struct ChildService {
    pid_t pid = -1;
    int input = -1;
    // Closes the input, which ends the service, and gives its reaper a bounded time to see it go.
    ~ChildService();
    void closeInput();
    // Reaps the service once it exits: nobody else waits for it.
    void reap();

   private:
    std::optional<base::Context> reaped_;
    base::JobRunner reaper_{base::Context()};
  };

 protected:
  HttpFileApi(boost::asio::any_io_executor executor, Endpoint endpoint, std::string token,
              std::shared_ptr<ChildService> process);
  // Sends one request and gives the answer's "result" (empty when absent or null).
  boost::asio::awaitable<base::Result<jsonrecord::Raw>> request(std::string_view side,
                                                                std::string_view method,
                                                                const jsonrecord::Raw& args);
  boost::asio::awaitable<base::Result<jsonrecord::Raw>> send(std::string body);

 private:
  struct Connections;
  boost::asio::any_io_executor executor_;
  Endpoint endpoint_;
  std::string token_;
  std::shared_ptr<ChildService> process_;
  std::shared_ptr<Connections> connections_;
};

// The client for a service whose remote side offers only the shares the peer granted: the remote
// side appears as a tree below "/shares", and its calls become the granted-share calls.
class GrantedShareFileApi final : public HttpFileApi {
 public:
  boost::asio::awaitable<base::Result<jsonrecord::Raw>> call(std::string side, std::string method,
                                                             jsonrecord::Raw args) override;

  struct GrantedPath {
    std::string share;
    std::string relative;
  };
  // (share id, relative path) of a granted path; `checkNul` off for listings.
  static base::Result<GrantedPath> _grantedPath(std::string_view path, bool checkNul = true);

 private:
  friend class HttpFileApi;
  using HttpFileApi::HttpFileApi;
  boost::asio::awaitable<base::Result<jsonrecord::Raw>> _remote(std::string method,
                                                                jsonrecord::Raw args);
  boost::asio::awaitable<base::Result<jsonrecord::Raw>> list(const jsonrecord::Raw& args);
  boost::asio::awaitable<base::Result<jsonrecord::Raw>> callRemote(std::string method,
                                                                   jsonrecord::Raw args);
};

// Decodes one answer of the service: the status and the body as received. What request gives.
base::Result<jsonrecord::Raw> decodeAnswer(unsigned status, std::string_view body);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_FILE_API_H_
