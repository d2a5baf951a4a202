#ifndef TESTING_LINKENDPOINT_PRODUCT_STREAM_H_
#define TESTING_LINKENDPOINT_PRODUCT_STREAM_H_

// The Mobile's side of the product stream: it answers "mobile_product_stream_v1" requests by
// carrying each opened stream to a product on the far end of a local socket pair (the test
// Companion, for example), records every step, and lets a test answer a step itself.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/linkendpoint/endpoint.h"

namespace linkendpoint {

// One step as the Mobile received it.
struct StreamStep {
  std::string operation;
  std::string stream_id;
  std::string handover_attempt;
  uint64_t sequence = 0;
  size_t data_bytes = 0;
  int64_t max_bytes = 0;
};

// A test's own answer to a step: a success with the given "result" object (JSON text, may be
// empty), or a refusal with an operation error code.
struct StepReply {
  bool ok = true;
  std::string result;
  std::string error;
};

class ProductStream {
 public:
  // `product` runs on a thread of its own with the far end of each opened stream's socket, which
  // it must not close; it is closed once the product returns and the stream has been reset.
  explicit ProductStream(std::function<void(int fd)> product = nullptr);
  ~ProductStream();
  ProductStream(const ProductStream&) = delete;
  ProductStream& operator=(const ProductStream&) = delete;

  // The endpoint's answerer: stream requests go here, anything else gets the default result.
  Answerer answerer();
  // Asked first for every step; a reply replaces the product's.
  void Script(std::function<std::optional<StepReply>(const StreamStep&)> script);
  void SetConnectionInfo(std::string text);
  std::vector<StreamStep> Steps();

 private:
  struct Stream {
    int fd = -1;
    std::thread product;
  };
  std::string answer(const std::string& message);
  StepReply step(const StreamStep& step, const std::string& data);

  std::function<void(int fd)> product_;
  std::mutex mu_;
  std::function<std::optional<StepReply>(const StreamStep&)> script_;
  std::string connection_info_;
  std::vector<StreamStep> steps_;
  std::map<std::string, Stream> streams_;
};

}  // namespace linkendpoint

#endif  // TESTING_LINKENDPOINT_PRODUCT_STREAM_H_
