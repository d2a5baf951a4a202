#ifndef COMPANION_E2EE_CSPLINKRUNTIME_FAKE_PRODUCT_LOGIN_CONTINUATION_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_FAKE_PRODUCT_LOGIN_CONTINUATION_H_

// A Login continuation that counts its closes, for the attempt's tests.

#include <atomic>
#include <memory>

#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"

namespace csplinkruntime {

class FakeProductLoginContinuation final : public productLoginContinuation {
 public:
  void Close() override;
  int closes() const { return closes_.load(); }

 private:
  std::atomic<int> closes_{0};
};

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_FAKE_PRODUCT_LOGIN_CONTINUATION_H_
