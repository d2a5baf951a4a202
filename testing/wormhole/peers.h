#ifndef TESTING_WORMHOLE_PEERS_H_
#define TESTING_WORMHOLE_PEERS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/nativestream/child_process.h"

namespace wormholepeers {

// True when Debian's magic-wormhole client, its mailbox server and its transit relay are there.
bool Available();

// A private mailbox server and transit relay on 127.0.0.1, each on a port of its own.
class Servers {
 public:
  static base::Result<std::unique_ptr<Servers>> Start(const std::string& scratch_dir);
  ~Servers();
  const std::string& MailboxURL() const { return mailbox_url_; }
  // "127.0.0.1:port", as our client takes it.
  const std::string& RelayAddress() const { return relay_address_; }
  // The mailbox server's usage database, where closed mailboxes record their moods.
  const std::string& UsageDB() const { return usage_db_; }

 private:
  Servers() = default;
  std::unique_ptr<nativestream::ChildProcess> mailbox_;
  std::unique_ptr<nativestream::ChildProcess> relay_;
  std::string mailbox_url_, relay_address_, usage_db_;
};

// Runs the standard client in `cwd` against `servers`: `wormhole --relay-url … --transit-helper …`
// followed by `args`.
base::Result<std::unique_ptr<nativestream::ChildProcess>> StartClient(
    const Servers& servers, const std::string& cwd, const std::vector<std::string>& args);

// The code the standard sender prints, once it has printed it.
std::string WaitForCode(nativestream::ChildProcess& sender);

}  // namespace wormholepeers

#endif  // TESTING_WORMHOLE_PEERS_H_
