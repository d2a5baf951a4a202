#ifndef TESTING_COMPANION_LOGIN_SERVE_ENROLLMENT_H_
#define TESTING_COMPANION_LOGIN_SERVE_ENROLLMENT_H_

#include <functional>

#include "base/io.h"
#include "base/result.h"
#include "testing/companion/companion_join.h"
#include "testing/companion/login/companion_enrollment.h"
#include "testing/companion/login/login_companion.h"

namespace companionlogin {

// What the Companion learnt from a join it confirmed, for the enrolment that follows it.
JoinContext JoinContextOf(const companion::CompanionJoin& join);

// The agent's three enrolment messages, in the order they arrive.
enum class EnrollmentArrival { kRequest, kUpload, kAck };
// The Companion's three enrolment messages, in the order they leave.
enum class EnrollmentSending { kConsent, kResponse, kReceipt };

struct ServeEnrollmentOptions {
  // Called as each agent message has been read, before the Companion looks at it.
  std::function<void(EnrollmentArrival)> on_arrival;
  // When set, the Companion stops before it would send this message, as when the connection
  // breaks there.
  std::function<bool(EnrollmentSending)> stop_before;
};

// Runs the Companion's side of an enrolment over the stream of a confirmed join: consent out,
// request in, response out, upload in, receipt out, ack in, each in a frame of kind 0x20 sealed
// by the join's transport. A stop requested by the options returns success.
base::Status ServeEnrollment(companion::CompanionJoin& join, CompanionEnrollment& enrollment,
                             base::Reader& reader, base::Writer& writer,
                             const ServeEnrollmentOptions& options = {});

}  // namespace companionlogin

#endif  // TESTING_COMPANION_LOGIN_SERVE_ENROLLMENT_H_
