/*
 * Turns a passphrase into the bytes accepted for the vault, or refuses it. NormalizePassphrase
 * takes the text through UTF-16 and NFC, judges length and triviality on that form, and encodes it
 * back to UTF-8 as the result. A case-folded copy serves the comparison with the comparands and is
 * then dropped, so the returned bytes keep their case. The helpers report failure as false, which
 * the caller turns into an error.
 */
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "companion-e2ee/cspvault/keys.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspvault {
namespace {

constexpr size_t kMinRunes = 15;
constexpr size_t kMaxBytes = 1024;

// Every intermediate form of a passphrase is wiped when it is released.
using Utf16 = std::vector<UChar, base::ZeroingAllocator<UChar>>;

// The extra unit leaves room for the terminator ICU writes; the final resize cuts it off again, so
// size() counts text alone.
bool ToUtf16(std::string_view text, Utf16& out) {
  // A UTF-16 form never has more code units than the UTF-8 form has bytes.
  out.assign(text.size() + 1, 0);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(length));
  return true;
}

// Runs an ICU transformation that writes into a caller's buffer, sizing the buffer first.
template <typename F>
bool Transform(const Utf16& in, Utf16& out, F call) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed = call(in, nullptr, 0, &status);
  // The first call has no buffer and reports the needed length as an overflow error, which is
  // therefore let through. The status must be reset before the second call, because ICU functions
  // return at once when handed a failure.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out.assign(static_cast<size_t>(needed) + 1, 0);
  status = U_ZERO_ERROR;
  const int32_t length = call(in, out.data(), static_cast<int32_t>(out.size()), &status);
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(length));
  return true;
}

bool Nfc(const Utf16& in, Utf16& out) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  return Transform(in, out, [nfc](const Utf16& src, UChar* dest, int32_t cap, UErrorCode* st) {
    return unorm2_normalize(nfc, src.data(), static_cast<int32_t>(src.size()), dest, cap, st);
  });
}

bool Fold(const Utf16& in, Utf16& out) {
  return Transform(in, out, [](const Utf16& src, UChar* dest, int32_t cap, UErrorCode* st) {
    return u_strFoldCase(dest, cap, src.data(), static_cast<int32_t>(src.size()),
                         U_FOLD_CASE_DEFAULT, st);
  });
}

bool ToUtf8(const Utf16& in, base::SecureBytes& out) {
  // One UTF-16 unit needs at most 3 bytes: U+20AC is 1 unit and 3 bytes, while a surrogate pair is
  // 2 units and 4 bytes.
  out.assign(in.size() * 3 + 1, 0);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()), &length,
              in.data(), static_cast<int32_t>(in.size()), &status);
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(length));
  return true;
}

// NFC, then full case folding; false when the text cannot be carried.
bool FoldedNfc(std::string_view text, Utf16& folded) {
  Utf16 utf16;
  Utf16 nfc;
  return cspwire::ValidUtf8(base::AsBytes(text)) && ToUtf16(text, utf16) && Nfc(utf16, nfc) &&
         Fold(nfc, folded);
}

bool Same(const Utf16& a, const Utf16& b) {
  return base::ConstantTimeEqual(
      {reinterpret_cast<const uint8_t*>(a.data()), a.size() * sizeof(UChar)},
      {reinterpret_cast<const uint8_t*>(b.data()), b.size() * sizeof(UChar)});
}

bool DecimalDigit(UChar32 rune) {
  // Below 256 this means ASCII 0 to 9; above, digits of other scripts count too, such as U+0660.
  if (rune < 256) return rune >= '0' && rune <= '9';
  return u_charType(rune) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

base::Result<base::SecureBytes> NormalizePassphrase(
    std::string_view passphrase, const std::vector<std::string>& weak_comparands) {
  if (!cspwire::ValidUtf8(base::AsBytes(passphrase))) {
    return base::Fail("vault passphrase is not valid UTF-8");
  }
  const base::Error unusable("vault passphrase length rejected");
  Utf16 utf16;
  Utf16 nfc;
  if (!ToUtf16(passphrase, utf16) || !Nfc(utf16, nfc)) return base::Fail(unusable);

  // Runes are counted on the NFC form, so e followed by U+0301 counts as one. U16_NEXT joins a
  // surrogate pair, so 15 characters outside the BMP fill 30 units and still count 15.
  size_t runes = 0;
  bool all_digits = true;
  bool all_same = true;
  UChar32 first = 0;
  for (size_t i = 0; i < nfc.size();) {
    UChar32 rune;
    U16_NEXT(nfc.data(), i, nfc.size(), rune);
    if (rune == 0) return base::Fail("vault passphrase contains NUL");
    if (runes == 0) first = rune;
    all_digits = all_digits && DecimalDigit(rune);
    all_same = all_same && rune == first;
    ++runes;
  }
  base::SecureBytes normalized;
  if (!ToUtf8(nfc, normalized)) return base::Fail(unusable);
  // Exactly 15 runes or 1024 bytes pass. Length is judged before triviality: 14 digits get the
  // length error, 15 digits the trivial one. An empty passphrase ends here with 0 runes, while
  // all_digits and all_same are still true.
  if (runes < kMinRunes || normalized.size() > kMaxBytes) return base::Fail(unusable);

  const base::Error trivial("trivial vault passphrase rejected");
  Utf16 folded;
  if (!Fold(nfc, folded)) return base::Fail(unusable);
  for (const std::string& comparand : weak_comparands) {
    Utf16 folded_comparand;
    // A comparand that cannot be converted is skipped and does not fail the passphrase. The whole
    // text must match, so a longer passphrase that merely contains a comparand is not refused
    // here.
    if (FoldedNfc(comparand, folded_comparand) && Same(folded_comparand, folded)) {
      return base::Fail(trivial);
    }
  }
  if (all_digits || all_same) return base::Fail(trivial);
  return normalized;
}

}  // namespace cspvault
