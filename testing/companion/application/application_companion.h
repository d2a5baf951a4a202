#ifndef TESTING_COMPANION_APPLICATION_APPLICATION_COMPANION_H_
#define TESTING_COMPANION_APPLICATION_APPLICATION_COMPANION_H_

// The Companion's side of the Link application protocol for the link program's tests, on the
// secure channel a login left: discovery, catalog and call answers valid under the agent API
// contract, media permit and signal answers, and bulk transfers in both directions. It answers as
// a Companion would, and each rule a real one keeps can be broken by an option.
//
//   companionapp::ApplicationCompanion companion(*login->Channel(), fd, {});
//   std::thread serve([&] { status = companion.Serve(); });
//
// Serve runs on one thread; the test thread may answer held requests and send bulk messages
// meanwhile, the writes kept in sequence order under one lock.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/message.h"
#include "companion-e2ee/cspbulk/message.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/login/companion_channel.h"

namespace companionapp {

struct ApplicationOptions {
  // Requests wait unanswered until the test calls AnswerHeld.
  bool hold = false;
  // Every answer is an error response with this code of the error table.
  std::string error_code;
  // Answers carry an identifier nobody asked for, or another method than the request's.
  bool unknown_correlation = false;
  bool other_method = false;
  // A permit answer of exactly this many bytes in place of the signed permit.
  size_t permit_response_bytes = 0;
  // A bulk message for a transfer nobody started, sent as soon as the first request arrives.
  bool unsolicited_bulk = false;
  // A download's bytes change after its manifest was given (the finish keeps the old digest).
  bool corrupt_download = false;
};

// One transfer as the Companion saw it.
struct BulkRecord {
  uint64_t total = 0;
  base::Bytes digest;
  base::Bytes data;
  bool verified = false;
  bool acknowledged = false;
  std::string cancel_code;
};

class ApplicationCompanion {
 public:
  // Neither owns nor closes `fd`; `wall` dates permits (the system's wall clock when null).
  ApplicationCompanion(companionlogin::CompanionChannel& channel, int fd,
                       ApplicationOptions options = {}, continuous::WallClock* wall = nullptr);
  ApplicationCompanion(const ApplicationCompanion&) = delete;
  ApplicationCompanion& operator=(const ApplicationCompanion&) = delete;

  // Reads and answers until the link program's end goes away or breaks a rule; the end of the
  // stream is no error.
  base::Status Serve();

  // Blocks until `count` requests are held; then answers them in arrival order.
  void WaitForHeld(size_t count);
  base::Status AnswerHeld();

  // A file this Companion sends when the link program's ready for it arrives.
  void Offer(const std::string& transfer_id, base::Bytes content);
  // Asks the link program for a queued upload.
  base::Status SendReady(const std::string& transfer_id, uint64_t total, base::ByteSpan digest);
  base::Status SendBulk(const cspbulk::Message& message);
  base::Status SendPlaintext(base::ByteSpan plaintext);

  // Blocks until the transfer is verified, acknowledged or cancelled; then its record.
  BulkRecord WaitForTransfer(const std::string& transfer_id);
  std::vector<cspapplication::Message> requests() const;

 private:
  base::Status Handle(base::SecureBytes plaintext);
  base::Status HandleRequest(const cspapplication::Message& request);
  base::Status HandleBulk(const cspbulk::Message& message);
  base::Status Answer(const cspapplication::Message& request);
  base::Status StreamDownload(const std::string& transfer_id);
  base::Result<base::Bytes> AnswerPayload(const cspapplication::Message& request);

  companionlogin::CompanionChannel& channel_;
  int fd_;
  ApplicationOptions options_;
  continuous::WallClock& wall_;
  std::mutex write_mu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<cspapplication::Message> requests_;
  std::vector<cspapplication::Message> held_;
  std::map<std::string, base::Bytes> offers_;
  std::map<std::string, BulkRecord> transfers_;
};

}  // namespace companionapp

#endif  // TESTING_COMPANION_APPLICATION_APPLICATION_COMPANION_H_
