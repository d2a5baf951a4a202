#include "companion-e2ee/cmd/tw-link/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <map>

#include "companion-e2ee/cmd/tw-link/version.h"

namespace twlink {
namespace {

constexpr std::string_view kHelpLines[] = {
    "Tarnwick Link",
    "No graphical session was detected; no connection was started.",
    "Use 'TarnwickLink gui' after starting a graphical session, or 'TarnwickLink help' for this "
    "help.",
    "Human-password connection:",
    "  TarnwickLink gui-connect --endpoint-type mobile --computer-id ID",
    "  TarnwickLink gui-connect --endpoint-type mobile --computer-id ID --password-stdin",
    "ID login resolves the target-selected Relay through Registry. ID is nine digits; no Relay "
    "override.",
    "Each gui-connect adds one session and returns a target_ref; keep its own process pipe for "
    "calls.",
    "Run gui-connect again for another target. Do not guess among sessions with one-shot "
    "call/status/disconnect.",
    "  TarnwickLink resume-code",
    "  TarnwickLink resume --confirmation-code CODE",
    "  TarnwickLink continue < continuation-and-requests.txt",
    "  TarnwickLink capture --target mobile --format jpeg --output current-view.jpg",
    "Automation commands: connect, product-connect, status, call, capture, discover, mcp, "
    "disconnect, handover, session, lan-rendezvous, lan-discover, lan-advertise, version.",
};

bool NotBlank(const std::optional<std::string>& value) {
  return value && value->find_first_not_of(" \t\n\r\v\f") != std::string::npos;
}

base::Status Help(const CommandIO& io) {
  printNoArgumentHelp(io.out);
  return base::Ok();
}

// The command words and what they run. Words join this table as their commands are built; until
// then they are unknown words.
const CommandTable& Commands() {
  static const auto* commands = new CommandTable{
      {"-h", Help},
      {"--help", Help},
      {"help", Help},
      {"version", [](const CommandIO& io) { return versionCommand(io.args, io.out); }},
  };
  return *commands;
}

}  // namespace

EnvironmentLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

void printNoArgumentHelp(base::Writer& out) {
  std::string text;
  for (std::string_view line : kHelpLines) {
    text.append(line);
    text.push_back('\n');
  }
  out.Write(base::AsBytes(text));
}

bool graphicalSession(std::string_view os, const EnvironmentLookup& env) {
  if (os == "darwin" || os == "windows") return true;
  if (os == "linux") return NotBlank(env("DISPLAY")) || NotBlank(env("WAYLAND_DISPLAY"));
  return false;
}

namespace {

const Command* Find(std::string_view word, const CommandTable& more) {
  for (const CommandTable* table : {&Commands(), &more}) {
    if (auto found = table->find(word); found != table->end()) return &found->second;
  }
  return nullptr;
}

}  // namespace

base::Status runWith(std::span<const std::string> args, base::Reader& in, base::Writer& out,
                     const EnvironmentLookup& env, std::string_view target_os,
                     const CommandTable& more) {
  if (args.empty()) {
    if (graphicalSession(target_os, env)) {
      const Command* gui = Find("gui", more);
      if (gui == nullptr) return base::Fail("desktop window not available in this build");
      return (*gui)(CommandIO{{}, in, out});
    }
    printNoArgumentHelp(out);
    return base::Ok();
  }
  const Command* command = Find(args.front(), more);
  if (command == nullptr) return base::Fail("unknown TarnwickLink command");
  return (*command)(CommandIO{args.subspan(1), in, out});
}

base::Status run(std::span<const std::string> args, base::Reader& in, base::Writer& out,
                 const CommandTable& more) {
  return runWith(args, in, out, ProcessEnvironment(), kTargetOS, more);
}

void fatal(std::string_view message) {
  std::string line = "tw-link: " + std::string(message) + "\n";
  base::FdWriter(STDERR_FILENO).Write(base::AsBytes(line));
  std::exit(1);
}

}  // namespace twlink
