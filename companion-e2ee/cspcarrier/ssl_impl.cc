// The one compiled copy of Asio's TLS layer (BOOST_ASIO_SEPARATE_COMPILATION), beside the only
// component that uses it, so that base_asio does not link OpenSSL for everyone.
#include <boost/asio/ssl/impl/src.hpp>
