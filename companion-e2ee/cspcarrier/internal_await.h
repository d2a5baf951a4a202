#ifndef COMPANION_E2EE_CSPCARRIER_INTERNAL_AWAIT_H_
#define COMPANION_E2EE_CSPCARRIER_INTERNAL_AWAIT_H_

// The completion token of the carriers' coroutines; not part of the interface.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cspcarrier::detail {

// Errors come back as values beside the result instead of as exceptions.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace cspcarrier::detail

#endif  // COMPANION_E2EE_CSPCARRIER_INTERNAL_AWAIT_H_
