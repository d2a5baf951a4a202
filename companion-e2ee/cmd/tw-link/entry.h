#ifndef COMPANION_E2EE_CMD_TW_LINK_ENTRY_H_
#define COMPANION_E2EE_CMD_TW_LINK_ENTRY_H_

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace twlink {

// Looks up an environment variable by name.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvironmentLookup ProcessEnvironment();

// The operating system the program was built for, as the graphical-session test names it.
inline constexpr std::string_view kTargetOS = "linux";

// What a command gets: the arguments behind its word and the process's standard streams.
struct CommandIO {
  std::span<const std::string> args;
  base::Reader& in;
  base::Writer& out;
};
using Command = std::function<base::Status(const CommandIO&)>;
// Command words and what they run. The words of the libraries built on this one come to the
// dispatcher as such a table from the program that links them.
using CommandTable = std::map<std::string, Command, std::less<>>;

// The dispatcher: the first argument names the command, which gets only the arguments behind it;
// the words built here come first, then those of `more`.
base::Status run(std::span<const std::string> args, base::Reader& in, base::Writer& out,
                 const CommandTable& more = {});
// As `run`, with the environment and target system given, for tests.
base::Status runWith(std::span<const std::string> args, base::Reader& in, base::Writer& out,
                     const EnvironmentLookup& env, std::string_view target_os,
                     const CommandTable& more = {});

// Writes "tw-link: " and the message on standard error and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

void printNoArgumentHelp(base::Writer& out);

// True when a desktop window can be opened.
bool graphicalSession(std::string_view os, const EnvironmentLookup& env);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_ENTRY_H_
