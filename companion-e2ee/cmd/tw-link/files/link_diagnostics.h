#ifndef COMPANION_E2EE_CMD_TW_LINK_FILES_LINK_DIAGNOSTICS_H_
#define COMPANION_E2EE_CMD_TW_LINK_FILES_LINK_DIAGNOSTICS_H_

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "streaming-worker/continuous/wall_clock.h"

// The link program writes no general log. The connection engine and the desktop window write
// optional diagnostic events instead: one JSON object per line, on standard error and, when the
// user asks for it, into a bounded export file. Everything that reaches a line passes the level's
// admission and the redaction here, so no emitter can write a secret by forgetting to hide it.
namespace twlink {

// A field value as an emitter hands it over. Byte sequences are never written, only their
// length; raw JSON is decoded and redacted like any map; a record is written as it is.
class DiagnosticValue {
 public:
  struct Binary {
    base::Bytes bytes;
  };
  struct RawJSON {
    std::string text;
  };
  struct RecordJSON {
    std::string text;  // the compact text jsonrecord wrote
  };
  using List = std::vector<DiagnosticValue>;
  using Map = std::map<std::string, DiagnosticValue>;
  using Kind = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Binary,
                            RawJSON, RecordJSON, List, Map>;

  DiagnosticValue() : kind_(nullptr) {}
  DiagnosticValue(std::nullptr_t) : kind_(nullptr) {}
  DiagnosticValue(bool v) : kind_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) DiagnosticValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = static_cast<int64_t>(v);
    } else {
      kind_ = static_cast<uint64_t>(v);
    }
  }
  DiagnosticValue(double v) : kind_(v) {}
  DiagnosticValue(const char* v) : kind_(std::string(v)) {}
  DiagnosticValue(std::string v) : kind_(std::move(v)) {}
  DiagnosticValue(std::string_view v) : kind_(std::string(v)) {}
  DiagnosticValue(List v) : kind_(std::move(v)) {}
  DiagnosticValue(Map v) : kind_(std::move(v)) {}
  DiagnosticValue(Binary v) : kind_(std::move(v)) {}
  DiagnosticValue(RawJSON v) : kind_(std::move(v)) {}
  DiagnosticValue(RecordJSON v) : kind_(std::move(v)) {}

  static DiagnosticValue Bytes(base::ByteSpan bytes) { return Binary{base::ToBytes(bytes)}; }
  static DiagnosticValue JSON(std::string text) { return RawJSON{std::move(text)}; }
  template <jsonrecord::Record T>
  static DiagnosticValue Record(const T& record) {
    return RecordJSON{jsonrecord::Write(record)};
  }

  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};
using DiagnosticFields = std::map<std::string, DiagnosticValue>;

// True when the key's lower-case form holds a fragment of a secret's name; such members are
// written as "[REDACTED]" at every level, whatever their value.
bool linkDiagnosticSecretField(std::string_view key);

// The value with secret members redacted, byte sequences and invalid JSON reduced to their
// length, and texts cut at 256 bytes (2048 at level 3).
DiagnosticValue sanitizeLinkDiagnostic(const DiagnosticValue& value, int level);

// The one writer of diagnostic lines. Level 1 writes the status fields only, level 2 every field
// but `result`, level 3 every field; 0 or less writes nothing. Level and output are set once by
// the emitter that creates it. Events may come from any task: a line is built outside the lock
// and written whole under it, so lines never interleave.
class linkDiagnostics {
 public:
  // `out` may be null (nothing is written); it must outlive this object.
  linkDiagnostics(int level, base::Writer* out,
                  continuous::WallClock& clock = continuous::SystemWallClock());
  linkDiagnostics(const linkDiagnostics&) = delete;
  linkDiagnostics& operator=(const linkDiagnostics&) = delete;

  // Never fails; a line that cannot be written is lost. The caller's map is not changed.
  void Event(std::string_view name, const DiagnosticFields& fields);

  int Level() const { return level_; }

 private:
  const int level_;
  base::Writer* const out_;
  continuous::WallClock& clock_;
  std::mutex mu_;
};

// Event on an emitter's diagnostics, which it may not have (then nothing happens).
void Event(linkDiagnostics* diagnostics, std::string_view name, const DiagnosticFields& fields);

// The bound with which the link program's emitters create their export.
inline constexpr int64_t kLinkDiagnosticExportLimit = 1048576;

inline const base::Error& ErrDiagnosticExportArguments =
    base::Sentinel("bounded diagnostic export path and size required");

// The export file: exactly the first `limit` bytes of the line stream; a line that crosses the
// bound is cut there and nothing follows it. Writes past the bound or after Close are reported
// complete and dropped, so that standard error, written beside it, keeps every line.
class boundedLinkDiagnosticExport final : public base::Writer {
 public:
  boundedLinkDiagnosticExport(base::UniqueFd file, int64_t limit)
      : file_(std::move(file)), remaining_(limit) {}
  boundedLinkDiagnosticExport(const boundedLinkDiagnosticExport&) = delete;
  boundedLinkDiagnosticExport& operator=(const boundedLinkDiagnosticExport&) = delete;

  base::IoResult Write(base::ByteSpan data) override;
  // Flushes to stable storage and closes; a second Close does nothing.
  base::Status Close();

 private:
  std::mutex mu_;
  base::UniqueFd file_;
  int64_t remaining_;
};

// Diagnostic lines to standard error first, then to the export; the first writer's result counts.
class linkDiagnosticTee final : public base::Writer {
 public:
  linkDiagnosticTee(base::Writer& first, base::Writer& second) : first_(first), second_(second) {}
  base::IoResult Write(base::ByteSpan data) override {
    base::IoResult written = first_.Write(data);
    (void)second_.Write(data);
    return written;
  }

 private:
  base::Writer& first_;
  base::Writer& second_;
};

// Creates the export at `path`, which must not exist, with mode 0600. The open error is returned
// unchanged, for the emitter to wrap with its own words.
base::Result<std::unique_ptr<boundedLinkDiagnosticExport>> newLinkDiagnosticExport(
    std::string_view path, int64_t limit);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_FILES_LINK_DIAGNOSTICS_H_
