/*
 * Decodes AV1 temporal units with dav1d and hands the pictures on without copying their pixels.
 * DecodeFrame copies a unit into dav1d's own buffer, then alternates between sending data and
 * draining pictures until the unit is used up. The output callback runs on the calling thread,
 * inside DecodeFrame. Time stamps travel through dav1d with the data and come back on the picture.
 */
#include <dav1d/dav1d.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "TWStreamNative/nativeplatform/dav1d_settings.h"
#include "TWStreamNative/nativeplatform/decompression_session.h"

namespace nativeplatform {
namespace {

// dav1d marks a missing time stamp with the smallest value.
constexpr int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();

ColorMatrix MatrixOf(const Dav1dPicture& picture) {
  switch (picture.seq_hdr->mtrx) {
    case DAV1D_MC_BT709:
      return ColorMatrix::kBT709;
    case DAV1D_MC_BT470BG:
    case DAV1D_MC_BT601:
      return ColorMatrix::kBT601;
    default:
      // A stream that names no matrix, or one not listed above, is judged by its picture height.
      return DefaultColorMatrix(picture.p.h);
  }
}

class Dav1dSession : public DecompressionSession {
 public:
  Dav1dSession(Dav1dContext* context, DecompressionOutputCallback output)
      : context_(context), output_(std::move(output)) {}
  // The session owns the context from construction on.
  ~Dav1dSession() override { dav1d_close(&context_); }

  int32_t DecodeFrame(base::ByteSpan unit, MediaTime time) override {
    Dav1dData data{};
    uint8_t* bytes = dav1d_data_create(&data, unit.size());
    if (bytes == nullptr) return DAV1D_ERR(ENOMEM);
    if (!unit.empty()) std::memcpy(bytes, unit.data(), unit.size());
    // Only nanosecond stamps are passed on. A time in any other timescale is not converted but
    // treated as missing.
    data.m.timestamp = time.valid && time.timescale == 1'000'000'000 ? time.value : kNoTimestamp;

    while (data.sz > 0) {
      int sent = dav1d_send_data(context_, &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
        dav1d_data_unref(&data);
        return sent;
      }
      // Draining makes room for data that was refused with EAGAIN, so the same unit can be sent
      // again on the next pass.
      int delivered = DeliverPictures();
      if (sent == DAV1D_ERR(EAGAIN) && delivered == 0) {
        // Neither side moves; give the unit up rather than spin.
        dav1d_data_unref(&data);
        return DAV1D_ERR(EAGAIN);
      }
    }
    DeliverPictures();
    return 0;
  }

  std::optional<bool> UsingHardwareAcceleratedVideoDecoder() override { return false; }
  std::string DecoderName() override { return "dav1d AV1"; }

 private:
  // Hands every picture that is ready to the callback; returns how many results it handed over.
  int DeliverPictures() {
    int count = 0;
    while (true) {
      Dav1dPicture picture{};
      int got = dav1d_get_picture(context_, &picture);
      if (got == DAV1D_ERR(EAGAIN)) return count;
      // Failures count as well: they show that the decoder moved, which keeps DecodeFrame from
      // giving the unit up.
      ++count;
      if (got < 0) {
        // No picture came out, so there is no time stamp to return with the error.
        output_(got, nullptr, MediaTime::Invalid());
        return count;
      }
      MediaTime time = picture.m.timestamp == kNoTimestamp
                           ? MediaTime::Invalid()
                           : MediaTime::Nanoseconds(picture.m.timestamp);
      if (picture.p.bpc != 8 || picture.p.layout != DAV1D_PIXEL_LAYOUT_I420) {
        // The display path takes 8-bit 4:2:0 only; anything else counts as a failed picture.
        dav1d_picture_unref(&picture);
        output_(DAV1D_ERR(ENOTSUP), nullptr, time);
        continue;
      }
      auto image = std::make_shared<Picture>();
      image->width = picture.p.w;
      image->height = picture.p.h;
      image->layout = PixelLayout::kI420;
      image->matrix = MatrixOf(picture);
      image->full_range = picture.seq_hdr->color_range != 0;
      // These pointers lead into dav1d's memory, which stays valid only while a reference to the
      // picture is held; storage below holds it.
      for (int i = 0; i < 3; ++i) image->planes[i] = static_cast<const uint8_t*>(picture.data[i]);
      image->strides[0] = picture.stride[0];
      image->strides[1] = image->strides[2] = picture.stride[1];
      // The copy takes over the local picture's reference, so the local one must not be released
      // here. dav1d gets the buffer back when the last user of the image lets go.
      auto* held = new Dav1dPicture(picture);
      image->storage = std::shared_ptr<void>(held, [](void* p) {
        auto* pic = static_cast<Dav1dPicture*>(p);
        dav1d_picture_unref(pic);
        delete pic;
      });
      output_(0, std::move(image), time);
    }
  }

  Dav1dContext* context_;
  DecompressionOutputCallback output_;
};

}  // namespace

std::expected<std::unique_ptr<DecompressionSession>, int32_t> CreateDav1dSession(
    const VideoFormatDescription& /*format*/, DecompressionOutputCallback output) {
  // The sequence header travels in band with every key frame, so the configuration record is
  // not needed to open the decoder.
  Dav1dSettings settings;
  ApplyViewerDav1dSettings(settings);
  Dav1dContext* context = nullptr;
  int opened = dav1d_open(&context, &settings);
  // Failure must carry a non-zero status, so a missing context without an error code becomes −1.
  if (opened < 0 || context == nullptr) return std::unexpected(opened < 0 ? opened : -1);
  return std::make_unique<Dav1dSession>(context, std::move(output));
}

}  // namespace nativeplatform
