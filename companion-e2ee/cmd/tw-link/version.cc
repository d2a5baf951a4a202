/*
 * Serves the program's version in two ways. versionCommand parses its options, takes the identity
 * fixed at build time and writes one line, either the bare version or a JSON record. The display
 * functions turn a version label into title text, trimming it first.
 */
#include "companion-e2ee/cmd/tw-link/version.h"

#include "base/jsonrecord/record.h"
#include "base/option_set.h"
#include "build_info.h"

namespace twlink {
namespace {

// Returns a view into the caller's text, so that text must outlive the result. For " 1.2 " start
// is 1 and end is 3, which gives length 3; blank input gives an empty view.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

// The identity as `version --json` prints it.
struct IdentityRecord {
  std::string version, source_commit;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &IdentityRecord::version),
      jsonrecord::Member("source_commit", &IdentityRecord::source_commit),
  };
};

}  // namespace

buildIdentity BuildIdentity() { return {TW_VERSION_LABEL, TW_SOURCE_COMMIT}; }

base::Status versionCommand(std::span<const std::string> args, base::Writer& out) {
  base::OptionSet options("version", out);
  bool json = false;
  options.Bool("json", &json, false, "print machine-readable build identity");
  TW_RETURN_IF_ERROR(options.Parse(args));
  // Parse handles the options; whatever is left over is positional and refused before anything is
  // written.
  if (!options.Args().empty()) return base::Fail("version accepts only --json");
  const buildIdentity identity = BuildIdentity();
  std::string line;
  if (json) {
    line = jsonrecord::Write(IdentityRecord{.version = identity.Version,
                                            .source_commit = identity.SourceCommit}) +
           "\n";
  } else {
    line = identity.Version + "\n";
  }
  base::IoResult r = out.Write(base::AsBytes(line));
  if (r.err) return base::Fail(*r.err);
  return base::Ok();
}

// "V2" becomes "TW Link V2", while "1.2.3" gets a middle dot before it. The emptiness test must
// precede front(), which is undefined on an empty view.
std::string productVersionDisplayFor(std::string_view label) {
  label = TrimSpace(label);
  if (label.empty()) return "TW Link";
  if (label.front() == 'V') return "TW Link " + std::string(label);
  return "TW Link \u00b7 " + std::string(label);
}

std::string productVersionDisplay() { return productVersionDisplayFor(TW_VERSION_LABEL); }

}  // namespace twlink
