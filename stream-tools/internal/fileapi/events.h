/*
 * Defines plain value records without behaviour of their own; each pairs its fields with a static
 * kMembers table that gives their JSON keys. ServiceEvent is the envelope of the feed: next to its
 * text fields and sequence number it can hold a Progress, a Question or a TransferReport. A
 * Decision is not part of that envelope and carries no question id, so whoever passes it on has to
 * know which question it answers. Nothing here checks values or whether the fields of one record
 * fit together.
 */
#ifndef STREAM_TOOLS_INTERNAL_FILEAPI_EVENTS_H_
#define STREAM_TOOLS_INTERNAL_FILEAPI_EVENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"

// The records of the event feed that clients poll, and of the questions jobs put to the user.
namespace fileapi {

// How far one item of a job has come.
struct Progress {
  std::string id;
  std::string name;
  std::string state;
  uint64_t bytes = 0;
  uint64_t total = 0;
  int64_t files = 0;
  double speed = 0;
  std::string warning;

  // The strings are the wire names and the pointers pick the fields, so a field can be renamed in
  // C++ without touching clients, while a changed string changes the format. A new field needs its
  // own entry to be part of the table.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &Progress::id),
      jsonrecord::Member("name", &Progress::name),
      jsonrecord::Member("state", &Progress::state),
      jsonrecord::Member("bytes", &Progress::bytes),
      jsonrecord::Member("total", &Progress::total),
      jsonrecord::Member("files", &Progress::files),
      jsonrecord::Member("speed", &Progress::speed),
      jsonrecord::Member("warning", &Progress::warning, jsonrecord::kOmitEmpty),
  };
};

// What a job asks the user; kinds, names and choices belong to the job.
struct Question {
  std::string id;
  std::string kind;
  std::string name;
  std::string suggested;
  std::string reason;
  // Its table entry lacks kOmitEmpty, unlike those of suggested and reason, so a question without
  // choices is still written with this member.
  std::vector<std::string> choices;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &Question::id),
      jsonrecord::Member("kind", &Question::kind),
      jsonrecord::Member("name", &Question::name),
      jsonrecord::Member("suggested", &Question::suggested, jsonrecord::kOmitEmpty),
      jsonrecord::Member("reason", &Question::reason, jsonrecord::kOmitEmpty),
      jsonrecord::Member("choices", &Question::choices),
  };
};

// The user's answer to a question.
struct Decision {
  std::string action;
  std::string name;
  bool for_all = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("action", &Decision::action),
      jsonrecord::Member("name", &Decision::name, jsonrecord::kOmitEmpty),
      jsonrecord::Member("forAll", &Decision::for_all, jsonrecord::kOmitEmpty),
  };
};

// What a transfer did, filled by the paste engine.
struct TransferReport {
  // An optional vector keeps two states apart: no list at all, and a list with nothing in it. None
  // of the three entries below is marked kOmitEmpty, so the keys are not left out for being empty.
  std::optional<std::vector<std::string>> completed;
  std::optional<std::vector<std::string>> skipped;
  std::optional<std::vector<std::string>> warnings;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("completed", &TransferReport::completed),
      jsonrecord::Member("skipped", &TransferReport::skipped),
      jsonrecord::Member("warnings", &TransferReport::warnings),
  };
};

// One record of the event feed that clients poll.
struct ServiceEvent {
  std::string transport;
  std::string direction;
  std::string code;
  std::string verifier;
  // Not marked kOmitEmpty, so a sequence of 0 is written like any other number.
  uint64_t sequence = 0;
  std::string side;
  std::string job;
  std::string type;
  // The struct does not tie these three optionals to type: none, one or several can be set, so a
  // reader has to test each before using it.
  std::optional<Progress> progress;
  std::optional<Question> question;
  std::optional<TransferReport> report;
  std::string error;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transport", &ServiceEvent::transport, jsonrecord::kOmitEmpty),
      jsonrecord::Member("direction", &ServiceEvent::direction, jsonrecord::kOmitEmpty),
      jsonrecord::Member("code", &ServiceEvent::code, jsonrecord::kOmitEmpty),
      jsonrecord::Member("verifier", &ServiceEvent::verifier, jsonrecord::kOmitEmpty),
      jsonrecord::Member("sequence", &ServiceEvent::sequence),
      jsonrecord::Member("side", &ServiceEvent::side),
      jsonrecord::Member("job", &ServiceEvent::job, jsonrecord::kOmitEmpty),
      jsonrecord::Member("type", &ServiceEvent::type),
      jsonrecord::Member("progress", &ServiceEvent::progress, jsonrecord::kOmitEmpty),
      jsonrecord::Member("question", &ServiceEvent::question, jsonrecord::kOmitEmpty),
      jsonrecord::Member("report", &ServiceEvent::report, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &ServiceEvent::error, jsonrecord::kOmitEmpty),
  };
};

}  // namespace fileapi

#endif  // STREAM_TOOLS_INTERNAL_FILEAPI_EVENTS_H_
