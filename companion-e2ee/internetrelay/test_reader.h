#ifndef COMPANION_E2EE_INTERNETRELAY_TEST_READER_H_
#define COMPANION_E2EE_INTERNETRELAY_TEST_READER_H_

#include <algorithm>
#include <functional>

#include "base/io.h"

namespace internetrelay {

// Hands out a byte string in pieces whose size `piece` picks from the bytes still unread (all of
// them when unset), so that short reads are exercised; then ErrEOF.
class PieceReader : public base::Reader {
 public:
  explicit PieceReader(base::ByteSpan data, std::function<size_t(base::ByteSpan)> piece = {})
      : data_(data), piece_(std::move(piece)) {}
  base::IoResult Read(base::MutableByteSpan out) override {
    if (data_.empty()) return {0, base::ErrEOF};
    size_t n = std::min(out.size(), data_.size());
    if (piece_) n = std::min(n, std::max<size_t>(1, piece_(data_)));
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    return {static_cast<int64_t>(n), std::nullopt};
  }

 private:
  base::ByteSpan data_;
  std::function<size_t(base::ByteSpan)> piece_;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_TEST_READER_H_
