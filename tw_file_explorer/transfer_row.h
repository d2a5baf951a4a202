#ifndef TW_FILE_EXPLORER_TRANSFER_ROW_H_
#define TW_FILE_EXPLORER_TRANSFER_ROW_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/jsonrecord/record.h"
#include "stream-tools/internal/fileapi/events.h"

namespace tw_file_explorer {

// One job of the transfer table, as the screen gathers it from the job's start and the event
// feed. What no event has told yet stays absent, so that the table tells an unknown name or
// error from an empty one.
struct TransferRow {
  std::string job;
  std::string side;
  std::string transport;
  std::optional<std::string> direction;
  std::optional<std::string> name;
  std::string state;
  std::optional<std::string> code;
  std::optional<std::string> verifier;
  std::optional<std::string> error;
  uint64_t bytes = 0;
  uint64_t total = 0;
  double speed = 0;
  std::optional<fileapi::TransferReport> report;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("job", &TransferRow::job, jsonrecord::kOmitEmpty),
      jsonrecord::Member("side", &TransferRow::side, jsonrecord::kOmitEmpty),
      jsonrecord::Member("transport", &TransferRow::transport, jsonrecord::kOmitEmpty),
      jsonrecord::Member("direction", &TransferRow::direction, jsonrecord::kOmitEmpty),
      jsonrecord::Member("name", &TransferRow::name, jsonrecord::kOmitEmpty),
      jsonrecord::Member("state", &TransferRow::state, jsonrecord::kOmitEmpty),
      jsonrecord::Member("code", &TransferRow::code, jsonrecord::kOmitEmpty),
      jsonrecord::Member("verifier", &TransferRow::verifier, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &TransferRow::error, jsonrecord::kOmitEmpty),
      jsonrecord::Member("bytes", &TransferRow::bytes, jsonrecord::kOmitEmpty),
      jsonrecord::Member("total", &TransferRow::total, jsonrecord::kOmitEmpty),
      jsonrecord::Member("speed", &TransferRow::speed, jsonrecord::kOmitEmpty),
      jsonrecord::Member("report", &TransferRow::report, jsonrecord::kOmitEmpty),
  };
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_TRANSFER_ROW_H_
