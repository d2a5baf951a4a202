#ifndef TESTING_LAB_LAB_MOBILE_H_
#define TESTING_LAB_LAB_MOBILE_H_

// The lab's test Mobile: the endpoint of testing/linkendpoint as a Mobile of its own Computer ID.
// It registers a Mobile binding at the lab's Registry and publishes its route through the lab's
// relay, as a Mobile does, then waits at that relay by its public locator for one controller at a
// time: once a session has ended it registers at the relay again. Its password is written
// owner-only into the servers' directory. Beside it the Mobile keeps one prepared LAN route for
// one controller at a time (a LAN rendezvous on loopback, a discovery responder, the route's
// descriptor and key files in a directory of its own), prepared anew after each session and
// before it expires.

#include <memory>
#include <string>

#include "base/result.h"
#include "testing/trust/deployment.h"

namespace labservers {

inline constexpr std::string_view kMobileComputerID = "234567891";

class LabMobile {
 public:
  // Returns once the Mobile waits at the relay. `deployment_dir` holds the lab deployment's
  // files, `dir` is the servers' directory.
  static base::Result<std::unique_ptr<LabMobile>> Start(const trust::Deployment& d,
                                                        const std::string& deployment_dir,
                                                        const std::string& dir,
                                                        uint16_t relay_port);
  // Stops waiting and ends a session that still runs.
  ~LabMobile();
  LabMobile(const LabMobile&) = delete;
  LabMobile& operator=(const LabMobile&) = delete;

  const std::string& PasswordFile() const;

  struct State;

 private:
  explicit LabMobile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace labservers

#endif  // TESTING_LAB_LAB_MOBILE_H_
