// Canonical forms of generated documents against the npm package canonicalize, in one node run:
// numbers across the double range, names that order differently by UTF-16 units than by code
// points, control characters and surrogate pairs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/jsonrecord/conventional.h"
#include "companion-e2ee/cspapplication/jcs.h"
#include "companion-e2ee/cspapplication/test_support.h"
#include "testing/scale/scale.h"

namespace cspapplication {
namespace {

// Writes JSON that is valid but deliberately not canonical: unsorted names, needless escapes and
// long numbers. Every choice draws from the one seeded engine, so a failing document comes back on
// the next run, and an added draw changes all that follow.
class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  std::string Document() {
    std::string out;
    Object(out, 0);
    return out;
  }

 private:
  // Gives 0 to n - 1. `n` must not be zero, since n - 1 would wrap around.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  void Rune(std::string& out, uint32_t rune) {
    if (rune < 0x20 || rune == '"' || rune == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04X", rune);
      out += escape;
    } else if (rune >= 0x10000 && Below(2) == 0) {
      // Astral characters sometimes as their escaped surrogate pair.
      const uint32_t v = rune - 0x10000;
      char escape[16];
      std::snprintf(escape, sizeof(escape), "\\u%04x\\u%04x", 0xD800 + (v >> 10),
                    0xDC00 + (v & 0x3FF));
      out += escape;
    } else {
      char utf8[4];
      size_t n = 0;
      // Encodes UTF-8 by hand; 0x20AC, for example, becomes E2 82 AC.
      if (rune < 0x80) {
        utf8[n++] = static_cast<char>(rune);
      } else if (rune < 0x800) {
        utf8[n++] = static_cast<char>(0xC0 | (rune >> 6));
        utf8[n++] = static_cast<char>(0x80 | (rune & 0x3F));
      } else if (rune < 0x10000) {
        utf8[n++] = static_cast<char>(0xE0 | (rune >> 12));
        utf8[n++] = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        utf8[n++] = static_cast<char>(0x80 | (rune & 0x3F));
      } else {
        utf8[n++] = static_cast<char>(0xF0 | (rune >> 18));
        utf8[n++] = static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
        utf8[n++] = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        utf8[n++] = static_cast<char>(0x80 | (rune & 0x3F));
      }
      out.append(utf8, n);
    }
  }

  void Text(std::string& out) {
    // 0xFB33 and 0xFFFD lie above the surrogates but below the astral characters, so names
    // starting with them sort differently by units than by code points.
    static constexpr uint32_t kRunes[] = {'a',    'z',    'A',     '0',     0x01,     0x1F,
                                          0x7F,   '"',    '\\',    '/',     0xE9,     0x20AC,
                                          0xFB33, 0xFFFD, 0x10000, 0x1F600, 0x10FFFF, 0x2028};
    out += '"';
    const size_t length = Below(6);
    for (size_t i = 0; i < length; ++i) Rune(out, kRunes[Below(std::size(kRunes))]);
    out += '"';
  }

  void Number(std::string& out) {
    double value;
    switch (Below(4)) {
      case 0:
        // The random shift spreads the integers over all magnitudes: a shift of 60 leaves 0 to 15,
        // and a shift of 0 can turn negative in the cast.
        value = static_cast<double>(static_cast<int64_t>(random_() >> Below(64)));
        break;
      case 1:
        value = std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
        break;
      // Half of all numbers are raw bit patterns, which reach every exponent, subnormals included.
      // NaN and infinities are drawn again because JSON can't express them.
      default:
        do {
          value = std::bit_cast<double>(random_());
        } while (!std::isfinite(value));
    }
    char text[40];
    // Seventeen significant digits identify a double exactly but are often more than needed, so
    // the canonical writer has to find the shortest form.
    std::snprintf(text, sizeof(text), "%.17g", value);
    out += text;
  }

  void Value(std::string& out, int depth) {
    // From depth 4 on only the scalar cases can be drawn, which bounds the recursion.
    switch (Below(depth >= 4 ? 4 : 6)) {
      case 0:
        out += Below(2) ? "true" : "null";
        break;
      case 1:
      case 2:
        Number(out);
        break;
      case 3:
        Text(out);
        break;
      case 4:
        Object(out, depth + 1);
        break;
      default: {
        out += '[';
        const size_t n = Below(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          Value(out, depth + 1);
        }
        out += ']';
      }
    }
  }

  void Object(std::string& out, int depth) {
    out += '{';
    const size_t n = Below(7);
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
      std::string name;
      Text(name);
      // Names are unique after decoding; a repeat is simply left out.
      auto decoded = parseJSON(name);
      // Compares decoded names because the same character may be spelled raw in one and as an
      // escaped pair in the other. The reader would refuse such a duplicate and with it the whole
      // document.
      if (!decoded || std::find(names.begin(), names.end(), decoded->text) != names.end()) {
        continue;
      }
      names.push_back(decoded->text);
      // Counts the names kept, not `i`, so that a skipped repeat leaves no stray comma.
      if (names.size() > 1) out += ',';
      out += name;
      out += ':';
      // The depth is passed on unchanged, as Value adds one when it opens a container.
      Value(out, depth);
    }
    out += '}';
  }

  std::mt19937_64 random_;
};

std::string NpmDir() {
  if (const char* dir = std::getenv("TW_NPM_DIR")) return dir;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/tarnwick/npm";
}

TEST(CanonicalJson, AgreesWithTheNpmPackageCanonicalize) {
  const int count = scale::Count(300);
  Generator generator(20261216);
  std::string input, ours;
  for (int i = 0; i < count; ++i) {
    const std::string document = generator.Document();
    auto canonical = CanonicalizeArguments(document);
    ASSERT_TRUE(canonical) << document;
    // One document per line works because control characters, newlines included, are always
    // escaped in the generated text.
    input += document + "\n";
    ours += std::string(base::AsText(*canonical)) + "\n";
  }
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string pattern = ::testing::TempDir() + "jcs-XXXXXX";
  const std::string dir = ::mkdtemp(pattern.data());
  const std::string file = dir + "/documents.jsonl";
  // The temporary stream is closed at the end of this statement, so node finds the complete file.
  std::ofstream(file, std::ios::binary) << input;
  // Error output is merged in, so that a failed run can show its reason in the assertion on the
  // status.
  const std::string command = "node '" + std::string(TW_SOURCE_DIR_CSPAPPLICATION) +
                              "/testdata/canonicalize.mjs' '" + NpmDir() + "/node_modules' '" +
                              file + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string theirs;
  char buffer[65536];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) theirs.append(buffer, n);
  const int status = ::pclose(pipe);
  // Removed before the assertions, so that a failure leaves nothing behind.
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
  ASSERT_EQ(status, 0) << theirs << "\n(scripts/deps.sh installs the npm packages)";
  std::istringstream a(ours), b(theirs), in(input);
  std::string x, y, doc;
  for (int i = 0; i < count; ++i) {
    std::getline(a, x);
    std::getline(b, y);
    std::getline(in, doc);
    ASSERT_EQ(x, y) << "document " << i << ": " << doc;
  }
}

}  // namespace
}  // namespace cspapplication
