/*
 * Checks CBOR input and decodes single values from it. Validate walks the whole input first and
 * rejects tags, indefinite lengths, bad UTF-8, truncation and anything over the limits. Decoder
 * and the Codec functions then read the same bytes and check only type and fit, so they must run
 * after a successful Validate. The walk accepts numbers written longer than needed; exact decoding
 * finds non-canonical input by encoding the result again and comparing bytes. ShortestFloat and
 * HalfToDouble convert floats to and from their encoded forms.
 */
#include "companion-e2ee/cspwire/cbor.h"

#include <bit>
#include <string>

#include "companion-e2ee/cspwire/bounded.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspwire {
namespace {

const char* MajorName(Major major) {
  switch (major) {
    case Major::kUnsigned:
      return "positive integer";
    case Major::kNegative:
      return "negative integer";
    case Major::kBytes:
      return "byte string";
    case Major::kText:
      return "text string";
    case Major::kArray:
      return "array";
    case Major::kMap:
      return "map";
    case Major::kTag:
      return "tag";
    case Major::kSimple:
      return "primitive";
  }
  return "unknown";
}

// A null and an empty name both give " value". The leading space lets callers append the result
// directly to their message.
std::string FieldText(const char* field) {
  return field != nullptr && *field != '\0' ? std::string(" field ") + field
                                            : std::string(" value");
}

// The well-formedness walk over one data item.
class Validator {
 public:
  Validator(base::ByteSpan data, const Limits& limits) : data_(data), limits_(limits) {}

  // The input must be exactly one item. For the bytes 01 02 the item ends at index 1, and the
  // error reports 1 byte left over.
  base::Status Run() {
    TW_RETURN_IF_ERROR(Item(1));
    if (pos_ != data_.size()) {
      return base::Fail("cbor: " + std::to_string(data_.size() - pos_) +
                        " bytes of extraneous data starting at index " + std::to_string(pos_));
    }
    return base::Ok();
  }

 private:
  // Written as a subtraction because pos_ never passes the end, while pos_ + n could overflow.
  base::Status Need(size_t n) {
    if (data_.size() - pos_ < n) return base::Fail("cbor: unexpected end of data");
    return base::Ok();
  }

  // Checks one item and, through recursion, everything inside it, leaving pos_ just behind it.
  // Only arrays and maps recurse, and both check depth first, which bounds the stack use.
  base::Status Item(int depth) {
    TW_RETURN_IF_ERROR(Need(1));
    const uint8_t first = data_[pos_++];
    // The top three bits are the major type and the low five the additional information: 0x82
    // gives major 4 and info 2, an array of two.
    const auto major = static_cast<Major>(first >> 5);
    const uint8_t info = first & 0x1F;
    if (major == Major::kTag) return base::Fail("cbor: tags are not allowed");
    // Info 31 marks an indefinite length, except in the simple major type, where it is the break
    // code that would end one.
    if (info == 31) {
      if (major == Major::kSimple) return base::Fail("cbor: unexpected break code");
      return base::Fail(std::string("cbor: indefinite-length ") + MajorName(major) +
                        " is not allowed");
    }
    if (info >= 28) return base::Fail("cbor: invalid additional information");
    uint64_t arg = info;
    if (info >= 24) {
      // Info 24 to 27 means 1, 2, 4 or 8 argument bytes follow, highest first: 19 01 00 has info
      // 25, so n is 2 and arg becomes 256.
      const size_t n = size_t{1} << (info - 24);
      TW_RETURN_IF_ERROR(Need(n));
      arg = 0;
      for (size_t i = 0; i < n; ++i) arg = (arg << 8) | data_[pos_++];
    }
    switch (major) {
      case Major::kUnsigned:
      case Major::kNegative:
        return base::Ok();
      case Major::kBytes:
      case Major::kText: {
        // Compared as a 64-bit value before the cast to size_t, so a huge declared length is
        // refused and cannot be cut down to a small one.
        if (arg > data_.size() - pos_) return base::Fail("cbor: unexpected end of data");
        base::ByteSpan body = data_.subspan(pos_, static_cast<size_t>(arg));
        pos_ += static_cast<size_t>(arg);
        if (major == Major::kText && !ValidUtf8(body)) {
          return base::Fail("cbor: invalid UTF-8 string");
        }
        return base::Ok();
      }
      case Major::kArray:
      case Major::kMap: {
        // The outermost item has depth 1, so a nesting limit of 4 allows four containers inside
        // one another. Scalars in the innermost one do not count, but an empty container does.
        if (depth > limits_.nesting) {
          return base::Fail("cbor: exceeded max nested level " + std::to_string(limits_.nesting));
        }
        const bool is_map = major == Major::kMap;
        const uint64_t limit = is_map ? limits_.map_pairs : limits_.array_elements;
        // Tested before any element is read and before the doubling below, which would turn 2^63
        // pairs into 0 items.
        if (arg > limit) {
          return base::Fail(std::string("cbor: exceeded max number of ") +
                            (is_map ? "key-value pairs " : "elements ") + std::to_string(limit) +
                            " for CBOR " + MajorName(major));
        }
        // A map of 3 pairs is walked as 6 items. Key types and duplicates are not looked at here.
        const uint64_t items = is_map ? arg * 2 : arg;
        for (uint64_t i = 0; i < items; ++i) TW_RETURN_IF_ERROR(Item(depth + 1));
        return base::Ok();
      }
      case Major::kSimple:
        // Simple values below 32 may not use the two-byte form: false is F4, and F8 14 is refused.
        if (info == 24 && arg < 32) return base::Fail("cbor: invalid simple value");
        return base::Ok();
      // Tags were already refused above; the case only completes the switch.
      case Major::kTag:
        break;
    }
    return base::Ok();
  }

  base::ByteSpan data_;
  Limits limits_;
  // Index of the next unread byte, never greater than data_.size().
  size_t pos_ = 0;
};

uint32_t FloatBits(float f) { return std::bit_cast<uint32_t>(f); }

// The half-precision form of `f`, when it has one that gives back exactly the same value.
std::optional<uint16_t> ExactHalf(float f) {
  const uint32_t bits = FloatBits(f);
  // Moves the sign from bit 31 to bit 15, where a half keeps it.
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127;
  const uint32_t mantissa = bits & 0x7FFFFF;
  // Zero has no leading one bit and needs its own case. Returning the sign keeps -0 apart from +0.
  if ((bits & 0x7FFFFFFF) == 0) return sign;
  if (exponent >= -14 && exponent <= 15) {
    if (mantissa & 0x1FFF) return std::nullopt;  // more precision than 10 bits hold
    // For 1.5 the exponent is 0 and the mantissa 0x400000, so the result is 15 << 10 | 0x200 =
    // 0x3E00.
    return static_cast<uint16_t>(sign | ((exponent + 15) << 10) | (mantissa >> 13));
  }
  if (exponent >= -24 && exponent < -14) {
    // Subnormal half: value = m * 2^-24 with m < 1024.
    const uint32_t full = mantissa | 0x800000;  // 24 significant bits
    // The shift runs from 14 at exponent -15 to 23 at exponent -24. 2^-24 gives 0x800000 >> 23 =
    // 1, the smallest half. Any one bit that would be shifted out means the value does not fit.
    const int shift = 13 + (-14 - exponent);
    if (full & ((uint32_t{1} << shift) - 1)) return std::nullopt;
    return static_cast<uint16_t>(sign | (full >> shift));
  }
  // Too large or too small for a half. Infinity lands here too, and ShortestFloat deals with it.
  return std::nullopt;
}

}  // namespace

// Decodes each sequence to its code point so that the value can be checked as well as the byte
// pattern. Empty input is valid.
bool ValidUtf8(base::ByteSpan s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte without a lead byte, or a byte from 0xF8 up, cannot start a sequence.
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum for each length refuses overlong forms: C0 80 decodes to 0, below 0x80.
    // Surrogates and values above 0x10FFFF are refused as well.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

base::Status Validate(base::ByteSpan data) { return Validator(data, Limits{}).Run(); }

base::Status Validate(base::ByteSpan data, const Limits& limits) {
  return Validator(data, limits).Run();
}

// Reads from a copy, so the position of this decoder does not move.
Decoder::Head Decoder::PeekHead() const {
  Decoder copy = *this;
  return copy.ReadHead();
}

// Does no bounds check of its own and relies on the input having passed Validate. For info below
// 24 arg equals info; for floats it holds the raw bits.
Decoder::Head Decoder::ReadHead() {
  const uint8_t first = data_[pos_++];
  Head h{static_cast<Major>(first >> 5), static_cast<uint8_t>(first & 0x1F), 0};
  h.arg = h.info;
  if (h.info >= 24 && h.info < 28) {
    const size_t n = size_t{1} << (h.info - 24);
    h.arg = 0;
    for (size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | data_[pos_++];
  }
  return h;
}

namespace internal {

FloatForm ShortestFloat(double value) {
  FloatForm form{};
  // Every NaN becomes 7E00, whatever its sign and payload, so that there is only one encoding.
  if (std::isnan(value)) {
    form.head = 0xF9;
    form.bytes[0] = 0x7E;
    form.bytes[1] = 0x00;
    form.size = 2;
    return form;
  }
  // Values beyond the single-precision range go straight to double (the narrowing would overflow).
  const bool fits_single = std::isinf(value) || std::fabs(value) <= 3.4028234663852886e38;
  const float single = fits_single ? static_cast<float>(value) : 0.0f;
  // A smaller form is used only if it gives back the same value: 1.5 fits a half, 100000 is above
  // the half range and takes a single, and 0.1 needs the full double.
  if (fits_single && (static_cast<double>(single) == value || std::isinf(value))) {
    if (auto half = ExactHalf(single); half || std::isinf(value)) {
      const uint16_t h = half ? *half : static_cast<uint16_t>(value > 0 ? 0x7C00 : 0xFC00);
      form.head = 0xF9;
      form.bytes[0] = static_cast<uint8_t>(h >> 8);
      form.bytes[1] = static_cast<uint8_t>(h);
      form.size = 2;
      return form;
    }
    const uint32_t bits = FloatBits(single);
    form.head = 0xFA;
    // Bytes are written highest first, as CBOR requires.
    for (int i = 0; i < 4; ++i) form.bytes[i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
    form.size = 4;
    return form;
  }
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  form.head = 0xFB;
  for (int i = 0; i < 8; ++i) form.bytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  form.size = 8;
  return form;
}

double HalfToDouble(uint16_t half) {
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  double value;
  if (exponent == 0) {
    // Subnormals and zero have no implicit leading bit, so the value is mantissa * 2^-24.
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? INFINITY : NAN;
  } else {
    // Adds the implicit bit as 1024: 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 =
    // 1.
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (half & 0x8000) ? -value : value;
}

base::Error TypeError(Major found, const char* field, const char* wanted) {
  return base::Error(std::string("cbor: cannot unmarshal ") + MajorName(found) + " into" +
                     FieldText(field) + " of type " + wanted);
}

base::Error RangeError(const char* field) {
  return base::Error("cbor: integer overflows" + FieldText(field));
}

base::Error UnknownKeyError(uint64_t key) {
  return base::Error("cbor: unknown field with key " + std::to_string(key));
}

base::Error DuplicateKeyError(uint64_t key) {
  return base::Error("cbor: found duplicate map key " + std::to_string(key));
}

base::Error MapKeyTypeError() { return base::Error("cbor: map key is not an unsigned integer"); }

base::Status DecodeFixedBytes(Decoder& d, uint8_t* out, size_t size, const char* field) {
  Decoder::Head h = d.ReadHead();
  if (h.major != Major::kBytes) return base::Fail(TypeError(h.major, field, "byte string"));
  // The length must match exactly; shorter input is not padded and longer input is not cut. out is
  // written only after this check.
  if (h.arg != size) {
    return base::Fail("cbor: byte string of " + std::to_string(h.arg) + " bytes does not fit" +
                      FieldText(field) + " of " + std::to_string(size) + " bytes");
  }
  base::ByteSpan bytes = d.Take(size);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (size > 0) std::memcpy(out, bytes.data(), size);
  return base::Ok();
}

base::Error EmptyInputError() {
  // The static reference makes every call return the same error object.
  static const base::Error& err = base::Sentinel("empty deterministic CBOR value");
  return err;
}

base::Error RejectedError(const base::Error& cause) {
  return base::Wrap("deterministic CBOR rejected: %w", cause);
}

base::Error NonCanonicalError() {
  static const base::Error& err = base::Sentinel("non-canonical deterministic CBOR encoding");
  return err;
}

}  // namespace internal

base::Status Codec<bool>::Decode(Decoder& d, bool& v, const char* field) {
  Decoder::Head h = d.ReadHead();
  // Only 20 (false) and 21 (true) count; null and other simple values are type errors.
  if (h.major != Major::kSimple || (h.info != 20 && h.info != 21)) {
    return base::Fail(internal::TypeError(h.major, field, "bool"));
  }
  v = h.info == 21;
  return base::Ok();
}

base::Status Codec<double>::Decode(Decoder& d, double& v, const char* field) {
  Decoder::Head h = d.ReadHead();
  // Accepts the three float widths only. An integer has another major type and is refused, even
  // where the number would fit a double.
  if (h.major != Major::kSimple || h.info < 25 || h.info > 27) {
    return base::Fail(internal::TypeError(h.major, field, "float"));
  }
  if (h.info == 25) {
    v = internal::HalfToDouble(static_cast<uint16_t>(h.arg));
  } else if (h.info == 26) {
    // The 32 bits are read as a float first and then widened, which is exact.
    v = std::bit_cast<float>(static_cast<uint32_t>(h.arg));
  } else {
    v = std::bit_cast<double>(h.arg);
  }
  return base::Ok();
}

base::Status Codec<std::string>::Decode(Decoder& d, std::string& v, const char* field) {
  Decoder::Head h = d.ReadHead();
  // Validate has already checked the UTF-8, so the bytes are copied without a second look.
  if (h.major != Major::kText) return base::Fail(internal::TypeError(h.major, field, "text"));
  base::ByteSpan bytes = d.Take(static_cast<size_t>(h.arg));
  v.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return base::Ok();
}

base::Status Codec<ByteString>::Decode(Decoder& d, ByteString& v, const char* field) {
  Decoder::Head h = d.ReadHead();
  // Null resets v to a default ByteString, while an empty byte string takes the path through
  // Mutable() below.
  if (h.major == Major::kSimple && h.info == 22) {
    v = ByteString();
    return base::Ok();
  }
  if (h.major != Major::kBytes)
    return base::Fail(internal::TypeError(h.major, field, "byte string"));
  base::ByteSpan bytes = d.Take(static_cast<size_t>(h.arg));
  base::SecureBytes& out = v.Mutable();
  out.assign(bytes.begin(), bytes.end());
  return base::Ok();
}

}  // namespace cspwire
