#ifndef COMPANION_E2EE_CSPWIRE_FRAME_ASIO_H_
#define COMPANION_E2EE_CSPWIRE_FRAME_ASIO_H_

// The frame functions over an Asio stream, for protocol flows written as coroutines. They follow the
// same rules and return the same errors as the blocking ones over base::Reader and base::Writer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "companion-e2ee/cspwire/frame.h"

namespace cspwire {

namespace asio = boost::asio;

template <typename Stream>
concept AsyncStream = requires(Stream& s) { s.get_executor(); };

template <AsyncStream Stream>
asio::awaitable<base::Result<Frame>> ReadExpectedFrame(Stream& stream, Kind expected) {
  if (!FrameLengthRule(expected)) co_return base::Fail(internal::InvalidExpectedKindError());
  uint8_t header[kFrameHeaderSize];
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(header),
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec == asio::error::eof && got == 0) co_return base::Fail(ErrFrameHeaderUnavailable);
    co_return base::Fail(ErrFrameHeaderTruncated);
  }
  auto length = internal::CheckHeader(header, expected);
  if (!length) co_return base::Fail(length.error());
  Frame frame{expected, base::Bytes(*length)};
  auto [payload_ec, payload_got] = co_await asio::async_read(
      stream, asio::buffer(frame.Payload), asio::as_tuple(asio::use_awaitable));
  if (payload_ec || payload_got != frame.Payload.size()) {
    base::Wipe(frame.Payload);
    co_return base::Fail(internal::PayloadUnavailableError());
  }
  co_return frame;
}

template <AsyncStream Stream>
asio::awaitable<base::Status> WriteFrame(Stream& stream, Kind kind, base::ByteSpan payload) {
  auto frame = EncodeFrame(kind, payload);
  if (!frame) co_return base::Fail(frame.error());
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(*frame),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail(ec.message());
  // A stream that stops accepting bytes without an error ends the write early.
  if (written != frame->size()) co_return base::Fail(internal::NoProgressError());
  co_return base::Ok();
}

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPWIRE_FRAME_ASIO_H_
