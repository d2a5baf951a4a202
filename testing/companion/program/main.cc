// tw-test-companion: the test Companion of the local lab as a program. Given the lab deployment
// (the day it is valid from and its loopback ports, as tw-lab-deployment made it), it draws a
// temporary password into a new owner-only file, registers its binding and publishes its route,
// and then serves sessions, each from the bootstrap through the Join, the enrolment and the Login
// to its application end, printing a line per stage; the next session's bootstrap is waited for
// once the agent of one is enrolled. It stops at the end of its standard input and exits 0; 1
// when it cannot start or its sessions keep failing.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/option_set.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "testing/companion/program/lab_companion.h"

namespace {

std::mutex say_mu;

void Say(std::string_view line) {
  std::lock_guard lock(say_mu);
  std::printf("tw-test-companion: %.*s\n", int(line.size()), line.data());
  std::fflush(stdout);
}

// Sessions in a row that may fail before the Companion gives up: a Registry or relay that has
// gone makes every later one fail at once.
constexpr int kFailuresInARow = 3;

base::Status Run(std::span<const std::string> args) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet flags("tw-test-companion", err);
  uint64_t now_ms = 0, registry_port = 7441, relay_port = 7442;
  std::string work, password_file, login_listen;
  flags.Uint("now-ms", &now_ms, 0, "Unix milliseconds the lab deployment is valid from");
  flags.Uint("registry-port", &registry_port, 7441, "the lab Registry's loopback port");
  flags.Uint("relay-port", &relay_port, 7442, "the lab relay's loopback port");
  flags.String("work", &work, "", "a new owner-private directory for the Companion's vault");
  flags.String("password-file", &password_file, "", "the new owner-only temporary password file");
  flags.String("login-listen", &login_listen, "",
               "a loopback address where Logins on plain streams are answered too, as a Mobile's "
               "tunnel carries them");
  TW_RETURN_IF_ERROR(flags.Parse(args));
  const auto port_ok = [](uint64_t port) { return port != 0 && port <= 65535; };
  if (now_ms == 0 || work.empty() || password_file.empty() || !flags.Args().empty() ||
      !port_ok(registry_port) || !port_ok(relay_port)) {
    return base::Fail(
        "usage: tw-test-companion -now-ms MS -work DIR -password-file FILE [-registry-port PORT] "
        "[-relay-port PORT] [-login-listen ADDRESS]");
  }
  if (auto made = ownerfile::EnsureDirectory(work); !made) return base::Fail(made.error());
  TW_ASSIGN_OR_RETURN(std::string password, labcompanion::NewTemporaryPassword());
  if (auto written = ownerfile::WriteExclusive(password_file, base::AsBytes(password)); !written) {
    return base::Fail(written.error());
  }

  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  auto [input_ctx, end_input] = base::Context::WithCancel(base::Context::Background());
  std::thread input([&stop = stop, input_ctx = input_ctx] {
    base::FdReader in(STDIN_FILENO, input_ctx);
    uint8_t buffer[256];
    while (!in.Read(base::MutableByteSpan(buffer, sizeof buffer)).err) {
    }
    if (!input_ctx.Done()) Say("standard input ended; stopping");
    stop();
  });
  base::Status result = base::Ok();
  auto companion =
      labcompanion::LabCompanion::Start({.deployment_ms = now_ms,
                                         .registry_port = static_cast<uint16_t>(registry_port),
                                         .relay_port = static_cast<uint16_t>(relay_port),
                                         .password = password,
                                         .work_dir = work,
                                         .say = Say,
                                         .login_listen = login_listen});
  if (!companion) {
    result = base::Fail(companion.error());
  } else {
    // A session's Login and application end finish while later sessions are served.
    std::atomic<int> failures = 0;
    std::mutex last_mu;
    base::Status last = base::Ok();
    const auto ended = [&](const base::Status& served) {
      // Sessions cut short by the stop are neither told nor counted.
      if (ctx.Done()) return;
      if (served) {
        failures = 0;
        Say("session ended; waiting again");
        return;
      }
      ++failures;
      Say("session failed: " + served.error().Message() + "; waiting again");
      std::lock_guard lock(last_mu);
      last = served;
    };
    while (!ctx.Done() && failures < kFailuresInARow) {
      base::Status enrolled = (*companion)->ServeSession(ctx, ended);
      if (ctx.Done()) break;
      // The waiting again is told once the enrolled session has ended; a registration that no link
      // program came to is no failed session, however long the Companion waits.
      if (enrolled) continue;
      if (base::Is(enrolled.error(), labcompanion::ErrNoJoin)) {
        Say("no link program came before the rendezvous registration ended; registering again");
      } else {
        ended(enrolled);
      }
    }
    companion->reset();
    if (!ctx.Done() && failures >= kFailuresInARow) {
      std::lock_guard lock(last_mu);
      result = base::Fail(last.error());
    }
  }
  end_input();
  input.join();
  if (result) Say("stopped");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (base::Status ran = Run(args); !ran) {
    std::fprintf(stderr, "tw-test-companion: %s\n", ran.error().Message().c_str());
    return 1;
  }
  return 0;
}
