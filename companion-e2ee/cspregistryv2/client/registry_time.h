#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_REGISTRY_TIME_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_REGISTRY_TIME_H_

// Authenticated Registry time: the reference that a Registry-signed answer to a fresh time query
// gives, projected on the continuous clock, and the typed error of a failed time query. The
// Client holds the reference and runs the query (client.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2 {

// A time answer must arrive within this on the continuous clock after the query began.
inline constexpr std::chrono::nanoseconds kTimeQueryLimit = std::chrono::seconds(3);
// How long a reference gives bounds.
inline constexpr std::chrono::nanoseconds kTimeReferenceLife = std::chrono::seconds(600);
// How long a reference may still serve as the wall clock of the next synchronisation.
inline constexpr std::chrono::nanoseconds kTimeResyncLife = std::chrono::hours(24);
// The longest execution whose answer may narrow the reference.
inline constexpr std::chrono::nanoseconds kResponseTimeLimit = std::chrono::seconds(10);

inline const base::Error& ErrTimeBootstrapUnavailable =
    base::Sentinel("Registry time bootstrap unavailable");
inline const base::Error& ErrTimeNonceUnavailable =
    base::Sentinel("Registry time nonce unavailable");
inline const base::Error& ErrTimeRequestUnavailable =
    base::Sentinel("Registry time request unavailable");
inline const base::Error& ErrContinuousClockRange =
    base::Sentinel("Registry continuous clock range rejected");
inline const base::Error& ErrClientConfiguration =
    base::Sentinel("Registry v2 client configuration rejected");
inline const base::Error& ErrTimeRequestConsumed =
    base::Sentinel("Registry time request already consumed");
inline const base::Error& ErrContinuousClockUnavailable =
    base::Sentinel("Registry continuous clock unavailable");
inline const base::Error& ErrTimeReferenceFreshness =
    base::Sentinel("Registry time reference freshness rejected");
inline const base::Error& ErrTimeReferenceSignature =
    base::Sentinel("Registry time reference signature rejected");
inline const base::Error& ErrTimeReferenceBinding =
    base::Sentinel("Registry time reference binding rejected");
inline const base::Error& ErrTimeReferenceUnavailable =
    base::Sentinel("Registry time reference unavailable");
inline const base::Error& ErrTimeReferenceExpired =
    base::Sentinel("Registry time reference expired");
inline const base::Error& ErrTimeReferenceInvalid =
    base::Sentinel("Registry time reference expired or continuous clock unavailable");
inline const base::Error& ErrIntervalNotCovered =
    base::Sentinel("Registry authority does not cover authenticated interval");
inline const base::Error& ErrResponseTimeFreshness =
    base::Sentinel("Registry response time freshness rejected");
inline const base::Error& ErrResponseTimeContradicts =
    base::Sentinel("Registry response time contradicts authenticated reference");
inline const base::Error& ErrNodeExpiresWithinUncertainty =
    base::Sentinel("Security node expires within authenticated time uncertainty");

inline constexpr std::string_view kTimeKindNetwork = "network";
inline constexpr std::string_view kTimeKindResponse = "response";
inline constexpr std::string_view kTimeKindAuthority = "authority";
inline constexpr std::string_view kTimeKindCancelled = "cancelled";
inline constexpr std::string_view kTimeKindFreshness = "freshness";
inline constexpr std::string_view kTimeKindLocalClock = "local_clock";

// Why a time query failed, as the user is told. Callers find it with base::As and pass the error
// on unchanged inside their own message.
class TimeReferenceError : public base::ErrorDetail {
 public:
  explicit TimeReferenceError(std::string kind) : kind_(std::move(kind)) {}
  const std::string& Kind() const { return kind_; }
  // The fixed user message of the kind.
  std::string Error() const;

 private:
  std::string kind_;
};

// The error value of a TimeReferenceError: its message is the kind's, and `cause`, when given,
// stays reachable through base::Is.
base::Error NewTimeReferenceError(std::string_view kind);
base::Error NewTimeReferenceError(std::string_view kind, const base::Error& cause);

struct TimeBounds {
  continuous::WallTime lower;
  continuous::WallTime upper;
};

struct TimeSample {
  continuous::WallTime lower;
  continuous::WallTime upper;
  int64_t reading = 0;
};

// An interval [lower, upper] of Registry time at one continuous reading, turned into an interval
// at every later reading of the same clock. Its width never grows: it expires instead. A clock
// failure or a reading below the highest one seen invalidates it for good. Shared by pointer;
// safe for concurrent use.
class AuthenticatedTime {
 public:
  AuthenticatedTime(std::shared_ptr<continuous::Clock> source, int64_t received,
                    continuous::WallTime registry_at_receipt, std::chrono::nanoseconds uncertainty);
  AuthenticatedTime(const AuthenticatedTime&) = delete;
  AuthenticatedTime& operator=(const AuthenticatedTime&) = delete;

  // sampleBounds with the reference's life of 600 s.
  base::Result<TimeBounds> bounds();
  base::Result<TimeSample> sampleBounds(std::chrono::nanoseconds max_age);

  int64_t received() const { return received_; }
  continuous::WallTime registryAtReceipt() const { return registry_at_receipt_; }
  std::chrono::nanoseconds uncertainty() const { return uncertainty_; }

 private:
  std::mutex mu_;
  bool invalid_ = false;
  const std::shared_ptr<continuous::Clock> source_;
  const int64_t received_;
  int64_t high_water_;
  const continuous::WallTime registry_at_receipt_;
  const std::chrono::nanoseconds uncertainty_;
};

using TimeReference = std::shared_ptr<AuthenticatedTime>;

// One time query in flight: what was asked and under which key, accepted at most once.
class TimeReferenceAttempt {
 public:
  TimeReferenceAttempt(ServiceRequest request, base::ByteSpan key_id, base::ByteSpan public_key,
                       std::shared_ptr<continuous::Clock> source, int64_t sent);
  TimeReferenceAttempt(const TimeReferenceAttempt&) = delete;
  TimeReferenceAttempt& operator=(const TimeReferenceAttempt&) = delete;

  // The reference of a signed answer that arrived within 3 s of `sent`; a second call fails with
  // ErrTimeRequestConsumed whatever became of the first.
  base::Result<TimeReference> accept(base::ByteSpan body, base::ByteSpan signature);

 private:
  base::Result<TimeReference> verifyTimeReference(base::ByteSpan body, base::ByteSpan signature,
                                                  int64_t now);

  std::mutex mu_;
  bool consumed_ = false;
  const ServiceRequest request_;
  const base::SecureBytes key_id_;
  const base::SecureBytes public_;
  const std::shared_ptr<continuous::Clock> source_;
  const int64_t sent_;
};

// The fixed request of a time query for `audience` with `nonce` as its RequestID.
base::Result<ServiceRequest> TimeQueryRequest(std::string_view audience, base::ByteSpan nonce);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_REGISTRY_TIME_H_
