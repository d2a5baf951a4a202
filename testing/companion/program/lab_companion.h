#ifndef TESTING_COMPANION_PROGRAM_LAB_COMPANION_H_
#define TESTING_COMPANION_PROGRAM_LAB_COMPANION_H_

// The test Companion of the local lab: the lab deployment's Companion "123 456 789" at the lab's
// Registry and relay. It registers its binding and publishes its route once; then each session
// waits at the relay under the route of its temporary password for the bootstrap (the copy text
// signed when it is fetched) and on its rendezvous route for the Join, enrols the agent with a
// route set of its own, waits on that route set's primary route, answers the Login there and
// serves its application end until the link program leaves (with a login side, further Logins of
// that agent on plain streams meanwhile). The next session's bootstrap is waited for as soon as an
// agent is enrolled, and the wait on a primary route lasts no longer than the route. Built from
// the test Companion's parts alone; it calls nothing of the link program's side.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace labcompanion {

// A session's rendezvous registration ended before a Join came on it: no session was served.
inline const base::Error& ErrNoJoin =
    base::Sentinel("the rendezvous registration ended before a Join came");

struct Options {
  // Unix ms the lab deployment is valid from, and its loopback ports.
  uint64_t deployment_ms = 0;
  uint16_t registry_port = 7441;
  uint16_t relay_port = 7442;
  // The loopback address the Companion's Registry connections leave from. The Registry limits
  // the anonymous requests of one address, and in the lab the link program reaches it from
  // 127.0.0.1; a Companion on a machine of its own comes from an address of its own.
  boost::asio::ip::address registry_source = boost::asio::ip::make_address_v4("127.0.0.2");
  // The generated temporary password, 48 lowercase hexadecimal digits.
  std::string password;
  // An owner-private directory of the Companion's own, for its vault.
  std::string work_dir;
  // Told one line per stage.
  std::function<void(std::string_view)> say;
  // When not empty, the loopback address ("127.0.0.1:0": a port the system chooses) of a login
  // side that also answers, on plain streams, the Login of the agent the session being served
  // enrolled, once that one logged in at the relay: as a Mobile's tunnel carries it.
  std::string login_listen;
};

class LabCompanion {
 public:
  // The binding registered and the route published.
  static base::Result<std::unique_ptr<LabCompanion>> Start(Options options);
  ~LabCompanion();
  LabCompanion(const LabCompanion&) = delete;
  LabCompanion& operator=(const LabCompanion&) = delete;

  // One session through its enrolment; an error says which stage stopped, ErrNoJoin when no link
  // program came. The wait on the
  // enrolment's primary route, the Login there and the application end go on in a task of their
  // own, which tells `ended` how they ended: the next session's bootstrap is waited for
  // meanwhile, since a link program that leaves before its Login leaves that route waiting in
  // vain. Ends early once `ctx` ends; the Companion's end ends its tasks and waits for them.
  using Ended = std::function<void(const base::Status&)>;
  base::Status ServeSession(const base::Context& ctx, Ended ended);

  struct State;

 private:
  explicit LabCompanion(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// 24 random bytes as 48 lowercase hexadecimal digits.
base::Result<std::string> NewTemporaryPassword();

}  // namespace labcompanion

#endif  // TESTING_COMPANION_PROGRAM_LAB_COMPANION_H_
