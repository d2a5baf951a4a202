/*
 * Feeds arbitrary bytes to the packet decoders and then to a whole wire. The input is first taken
 * as one message and checked for a stable round trip, then cut at line feeds into messages that
 * the wire receives both as text and as binary. The transport drops what it is given and the
 * offered selection is fixed, so the input bytes are what varies between runs.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "stream-tools/internal/filetransfer/wire.h"
#include "stream-tools/internal/filetransfer/wire_packet.h"

namespace {

// Accepts each send and reports an empty buffer, so the transport gives a sender no reason to wait
// and no error to handle.
class NullTransport final : public filetransfer::WireTransport {
 public:
  base::Status Send(std::string_view) override { return base::Ok(); }
  base::Status SendBinary(base::ByteSpan) override { return base::Ok(); }
  uint64_t BufferedAmount() override { return 0; }
  void WaitBuffered(const base::Context&, uint64_t) override {}
};

class EmptySource final : public filetransfer::OfferSource {
 public:
  const filetransfer::ClipboardOffer& Offer() const override { return offer_; }
  base::Result<filetransfer::ManifestPage> Manifest(const std::string& id, int64_t offset,
                                                    int64_t limit) const override {
    return filetransfer::BuildManifestPage(id, {}, offset, limit);
  }
  base::Result<int64_t> WritePayload(const base::Context&, const std::string&,
                                     const std::vector<std::string>&,
                                     const filetransfer::PayloadSink& sink) const override {
    const uint8_t byte = 0;
    // The returned count has to agree with the bytes handed to the sink: one byte, so 1.
    TW_RETURN_IF_ERROR(sink(base::ByteSpan(&byte, 1)));
    return 1;
  }

 private:
  filetransfer::ClipboardOffer offer_{.id = std::string(32, 'a'), .name = "a"};
};

}  // namespace

// Every packet that decodes must be written again into a text that decodes to the same packet;
// a wire takes every message, of any kind, split at line feeds, without failing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  filetransfer::DecodeBinaryChunk(base::ByteSpan(data, size));
  base::Result<filetransfer::WirePacket> packet = filetransfer::DecodePacket(text);
  if (packet) {
    if (packet->offer) filetransfer::validClipboardOffer(*packet->offer);
    const std::string again = filetransfer::EncodePacket(*packet);
    base::Result<filetransfer::WirePacket> back = filetransfer::DecodePacket(again);
    // The two written texts are compared, not the input, because decoding is lenient: a key such
    // as "KIND" is accepted but written back as "kind".
    if (!back || filetransfer::EncodePacket(*back) != again) __builtin_trap();
  }
  filetransfer::Wire wire(base::Context::Background(), std::make_shared<NullTransport>(), nullptr,
                          {});
  wire.SetEnabled(true);
  (void)wire.Offer(std::make_shared<EmptySource>());
  size_t start = 0;
  // The bound includes text.size(), so empty input still delivers one empty message. For "a\n" the
  // starts are 0 and 2, giving "a" and then an empty message.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view message = text.substr(start, end - start);
    wire.Receive(message);
    wire.ReceiveBinary(base::ByteSpan(reinterpret_cast<const uint8_t*>(message.data()),
                                      message.size()));
    start = end + 1;
  }
  wire.Close();
  return 0;
}
