#ifndef TESTING_COMPANION_PROGRAM_SOURCE_DIALER_H_
#define TESTING_COMPANION_PROGRAM_SOURCE_DIALER_H_

// TCP connections that leave from one local address of the caller's choice. In the lab every
// program runs on one machine and would reach the Registry from 127.0.0.1, where the Registry
// counts the anonymous requests of all of them against one address's limit; the lab Companion
// takes a loopback address of its own (Linux answers the whole of 127/8 on the loopback device),
// as a Companion on a machine of its own would come from an address of its own.

#include <boost/asio/ip/address.hpp>

#include "companion-e2ee/cspcarrier/dialing.h"

namespace labcompanion {

class SourceDialer final : public cspcarrier::NetworkDialer {
 public:
  explicit SourceDialer(boost::asio::ip::address source) : source_(source) {}

  // One connection to `address` from the source address (a port the system chooses), under
  // `ctx`; any failure, a source of the other family or one that is not local included, is
  // cspcarrier::ErrTransportUnavailable.
  cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> Dial(
      const base::Context& ctx, const cspcarrier::Address& address) override;

 private:
  const boost::asio::ip::address source_;
};

}  // namespace labcompanion

#endif  // TESTING_COMPANION_PROGRAM_SOURCE_DIALER_H_
