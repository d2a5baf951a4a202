#ifndef BASE_JSONRECORD_PRINTABLE_RUN_H_
#define BASE_JSONRECORD_PRINTABLE_RUN_H_

// The runs of bytes that a JSON string holds as they stand, which the record model's reader and
// its conventional writer pass over whole. Only the record model's own sources include this
// header; it is inline so that the few bytes of a member name cost no call.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jsonrecord::internal {

// Printable ASCII but the quote and the backslash, and with kHtml but the three HTML characters.
template <bool kHtml>
inline constexpr std::array<bool, 256> kPrintable = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && (!kHtml || (c != '<' && c != '>' && c != '&'));
  }
  return plain;
}();

// The length of the run of bytes at the start of `text` that a JSON string holds as they are:
// printable ASCII but the quote and the backslash, and with kHtml but "<", ">" and "&" too, which
// the conventional form escapes. Found sixteen bytes at a time where the processor can: long
// strings, such as a command's output, are most of what a document holds.
template <bool kHtml>
inline size_t PrintableRun(std::string_view text) {
  size_t run = 0;
#if defined(__SSE2__)
  const auto each = [](char c) { return _mm_set1_epi8(c); };
  for (; run + 16 <= text.size(); run += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + run));
    const auto is = [&](char c) { return _mm_cmpeq_epi8(bytes, each(c)); };
    // As signed bytes those of 0x80 and above are negative, so one comparison finds them along
    // with the control bytes.
    __m128i special =
        _mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_cmplt_epi8(bytes, each(0x20)));
    if constexpr (kHtml) {
      special = _mm_or_si128(special, _mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&')));
    }
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return run + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const auto has_zero = [](uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  for (; run + 8 <= text.size(); run += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + run, 8);
    const auto is = [&](char c) { return has_zero(word ^ (kOnes * static_cast<uint8_t>(c))); };
    // A byte below 0x20 keeps its high bit after subtracting 0x20 only where it was below; the
    // bytes of 0x80 and above are caught by their own high bit.
    uint64_t special =
        is('"') | is('\\') | ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs);
    if constexpr (kHtml) special |= is('<') | is('>') | is('&');
    if (special != 0) break;
  }
  while (run < text.size() && kPrintable<kHtml>[static_cast<uint8_t>(text[run])]) ++run;
  return run;
}

}  // namespace jsonrecord::internal

#endif  // BASE_JSONRECORD_PRINTABLE_RUN_H_
