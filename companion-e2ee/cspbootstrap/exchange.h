#ifndef COMPANION_E2EE_CSPBOOTSTRAP_EXCHANGE_H_
#define COMPANION_E2EE_CSPBOOTSTRAP_EXCHANGE_H_

// The part of the bootstrap that the relay and the LAN variants share: the OPAQUE handshake on an
// open connection, ending in the secure channel bound to the offer's session.

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/e2ee/opaque.h"
#include "companion-e2ee/framedrelay/connection.h"

namespace cspbootstrap {

// Client hello, server hello, client finish. A server hello that cannot be read fails with
// `hello_failure` around its cause, or unchanged when that is empty. The handshake state is
// wiped on every way out, and so is the channel unless it is returned.
cspcarrier::Task<base::Result<std::unique_ptr<e2ee::Channel>>> runHandshake(
    const base::Context& ctx, framedrelay::Connection& conn, const e2ee::Offer& offer,
    std::string_view computer_id, base::ByteSpan password,
    const cspproductadmission::Admission& admission, const e2ee::HandshakeOptions& options,
    base::RandomSource* random, std::string_view hello_failure);

// The offer binding members are those expected, and the rest of the bootstrap's requirements.
bool offerFieldsMatch(const e2ee::Offer& offer, std::string_view computer_id,
                      const e2ee::OfferBinding& expected, bool check_route_binding);

}  // namespace cspbootstrap

#endif  // COMPANION_E2EE_CSPBOOTSTRAP_EXCHANGE_H_
