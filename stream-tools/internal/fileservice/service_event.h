#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_EVENT_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_EVENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream-tools/internal/fileservice/json_record.h"

namespace fileservice {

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
};

// What a job asks the user; kinds, names and choices belong to the job.
struct Question {
  std::string id;
  std::string kind;
  std::string name;
  std::string suggested;
  std::string reason;
  std::vector<std::string> choices;
};

// The user's answer to a question.
struct Decision {
  std::string action;
  std::string name;
  bool for_all = false;
};

// What a transfer did, filled by the paste engine.
struct TransferReport {
  std::optional<std::vector<std::string>> completed;
  std::optional<std::vector<std::string>> skipped;
  std::optional<std::vector<std::string>> warnings;
};

// One record of the event feed that clients poll.
struct ServiceEvent {
  std::string transport;
  std::string direction;
  std::string code;
  std::string verifier;
  uint64_t sequence = 0;
  std::string side;
  std::string job;
  std::string type;
  std::optional<Progress> progress;
  std::optional<Question> question;
  std::optional<TransferReport> report;
  std::string error;
};

Json ToJson(const Progress& progress);
Json ToJson(const Question& question);
Json ToJson(const Decision& decision);
Json ToJson(const TransferReport& report);
Json ToJson(const ServiceEvent& event);

// Lenient readers in the service's manner; they fail only on members of the wrong type.
base::Result<Decision> DecisionFromJson(const Json* value);
base::Result<ServiceEvent> ServiceEventFromJson(const Json& value);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_EVENT_H_
