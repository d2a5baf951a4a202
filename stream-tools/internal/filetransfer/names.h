#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_NAMES_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_NAMES_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/local_names.h"
#include "stream-tools/internal/fileservice/service_event.h"

namespace filetransfer {

using fileservice::LocalNameRules;
using fileservice::NameRules;

inline constexpr std::string_view kNameRulesReason =
    "Dateiname entspricht nicht den Regeln des Zielsystems";
inline constexpr std::string_view kCollisionReason = "Zielnamen kollidieren";

inline const base::Error& ErrItemSkipped = base::Sentinel("item skipped");
// The person's "cancel": the context's cancellation, told apart from the job's own end so that
// the paste ends after that one answer instead of asking about the failure again.
inline const base::Error& ErrCanceledByAnswer =
    *new base::Error(base::Wrap("%w", base::ErrCanceled));
inline const base::Error& ErrInvalidDecision = base::Sentinel("invalid transfer decision");
inline const base::Error& ErrPlanSize = base::Sentinel("invalid destination name plan size");
inline const base::Error& ErrTooManyCollisions =
    base::Sentinel("too many destination name collisions");
inline const base::Error& ErrKeepBothDoesNotFit =
    base::Sentinel("destination filename limit cannot fit a keep-both suffix");

// The collision key: NFC, lower-cased when the rules ignore case.
std::string Key(const NameRules& rules, std::string_view name);
// The repaired name and, when it differs from `name` in any byte, the reason.
std::pair<std::string, std::string> Suggest(const NameRules& rules, std::string_view name);
// `name` with " (number)" before its extension, within the rules; empty when it cannot fit.
std::string keepBothWithinRules(std::string_view name, int number, const NameRules& rules);

using AskCallback = std::function<base::Result<fileservice::Decision>(
    const base::Context&, const fileservice::Question&)>;

// The decisions of one paste or name review: asks through the callback (absent when nobody can
// be asked) and remembers answers given for all.
class policy {
 public:
  policy(NameRules rules, AskCallback ask) : rules_(std::move(rules)), ask_(std::move(ask)) {}

  base::Result<fileservice::Decision> ask(const base::Context& ctx,
                                          const fileservice::Question& question);
  // The name to use for `name` under the rules: as it is, or as the user settles it.
  base::Result<std::string> name(const base::Context& ctx, const std::string& name);

  const NameRules& rules() const { return rules_; }

 private:
  NameRules rules_;
  AskCallback ask_;
  std::map<std::string, fileservice::Decision> remembered_;
};

// One destination path per source path ("" for a skipped one). Sources that share a prefix share
// its destination.
base::Result<std::vector<std::string>> PlanDestinationNames(const base::Context& ctx,
                                                            const std::vector<std::string>& sources,
                                                            const NameRules& rules,
                                                            const AskCallback& ask);

// "unsupported_target_filesystem", "permission", "locked", "space" or "io".
std::string failureKindForOS(const base::Error& err, std::string_view system);

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_NAMES_H_
