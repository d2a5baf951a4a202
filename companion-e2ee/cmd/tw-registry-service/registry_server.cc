/*
 * Turns a command line into a running Registry and shuts it down again. Flags are checked as a set
 * first; then the listener, signing key, storage, engine and service are built in that order, each
 * from what came before. Accepted connections go through Serve, which reads one opening line under
 * a deadline and hands matching ones to the service, while a background loop keeps taking clock
 * readings. Stop signals the end, and Wait blocks for that signal before it destroys the listening
 * server.
 */
#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/asio_context.h"
#include "base/option_set.h"
#include "base/random.h"
#include "base/stop_signals.h"
#include "companion-e2ee/cmd/tw-registry-service/postgres_setup.h"
#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "streaming-worker/continuous/async_sleep.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twregistryservice {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr size_t kMaxOpeningLine = 4096;
// Covers the opening line only: Serve lifts this deadline once the line has been read.
constexpr auto kOpeningWindow = std::chrono::seconds(10);
constexpr size_t kMaxRecommendationFile = 65536;

void Print(base::Writer& out, const std::string& text) { (void)out.Write(base::AsBytes(text)); }

// "-accept-realm" may be given any number of times, which the option set does not keep: its
// values are taken out before the rest is parsed.
base::Result<std::vector<std::string>> TakeRepeated(std::vector<std::string>& args,
                                                    const std::string& name) {
  // `args` is replaced only on success; when a value is missing the caller's list stays as it was.
  std::vector<std::string> values;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything from "--" on is kept as given, the marker included, so the option set still sees
    // where the flags end.
    if (arg == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // One or two dashes mean the same: "-accept-realm a", "--accept-realm a" and
    // "--accept-realm=a" all yield "a".
    std::string_view bare = arg;
    if (bare.starts_with("--")) {
      bare.remove_prefix(2);
    } else if (bare.starts_with("-")) {
      bare.remove_prefix(1);
    } else {
      rest.push_back(arg);
      continue;
    }
    if (bare == name) {
      if (i + 1 >= args.size()) return base::Fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, even with a leading dash, and `++i`
      // keeps the loop from reading it again as a flag.
      values.push_back(args[++i]);
    } else if (bare.starts_with(name + "=")) {
      values.emplace_back(bare.substr(name.size() + 1));
    } else {
      rest.push_back(arg);
    }
  }
  args = std::move(rest);
  return values;
}

// A file that cannot be opened gives an error naming its path; one that is too long, does not
// decode or does not validate gives the shared `rejected` error.
base::Result<cspregistryv2::RelayRecommendation> ReadRecommendation(const std::string& path) {
  static const base::Error& rejected =
      base::Sentinel("Registry relay recommendation file rejected");
  std::ifstream file(path, std::ios::binary);
  if (!file) return base::Fail(base::Error("open " + path + ": cannot read"));
  base::Bytes bytes;
  char c;
  while (file.get(c)) {
    // Tested before the byte is added, so a file of exactly 65536 bytes passes and the 65537th
    // byte rejects it. Memory use stays bounded whatever the path leads to.
    if (bytes.size() >= kMaxRecommendationFile) return base::Fail(rejected);
    bytes.push_back(static_cast<uint8_t>(c));
  }
  cspregistryv2::RelayRecommendation recommendation;
  if (!cspwire::UnmarshalExact(bytes, recommendation) || !recommendation.Validate()) {
    return base::Fail(rejected);
  }
  return recommendation;
}

// One connection's fault ends that connection only.
void ReportConnectionFault(const base::Error& fault) {
  std::fprintf(stderr, "registry %s\n", fault.Message().c_str());
}

}  // namespace

// Refusals found here are both printed to `output` and returned, so the caller need not print them
// again. The returned options have ranges and combinations checked, which Start relies on when it
// uses them.
base::Result<Options> ParseOptions(std::span<const std::string> given, base::Writer& output) {
  std::vector<std::string> args(given.begin(), given.end());
  Options options;
  auto realms = TakeRepeated(args, "accept-realm");
  if (!realms) {
    // The option set does not exist yet, so this error is printed by hand.
    Print(output, realms.error().Message() + "\n");
    return base::Fail(realms.error());
  }
  options.accept_realms = std::move(*realms);

  base::OptionSet set("tw-registry-service", output);
  // Numbers are parsed into wide locals and range-checked before they are narrowed into `options`;
  // a huge value is refused, not truncated.
  int64_t inflight = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  set.String("listen", &options.listen, "", "listen on `HOST:PORT` (port 0 picks a free one)");
  set.String("audience", &options.audience, "", "the Registry audience every request must name");
  set.String("signing-key", &options.signing_key, "",
             "owner-private `FILE` holding the 32-byte Ed25519 seed of the Registry key");
  set.String("state", &options.state, "",
             "the state `FILE`; a missing one starts empty with the accepted realms");
  int64_t pool = 0;
  set.String("postgres", &options.postgres, "",
             "libpq connection `TEXT` of the Registry database, in place of -state (a password "
             "only through libpq's password file)");
  set.Int("postgres-pool", &pool, kDefaultPostgresPool, "connections to the database");
  set.String("bootstrap-profile", &options.bootstrap_profile, "",
             "`FILE`: the artifact trust profile of the Registry bootstrap trust");
  set.String("bootstrap-manifest", &options.bootstrap_manifest, "",
             "`FILE`: its signed service routing manifest");
  set.String("bootstrap-update", &options.bootstrap_update, "",
             "`FILE`: its signed Registry bundle update");
  set.String("bootstrap-endpoint-id", &options.bootstrap_endpoint_id, "",
             "`HEX`: the endpoint ID of this Registry in the manifest");
  set.String("media-transport", &options.media_transport, "",
             "`FILE` with the exact encoding of the media access description to serve");
  set.Int("inflight", &inflight, kDefaultInflight, "requests that may execute at once");
  set.String("relay-recommendation", &options.relay_recommendation, "",
             "`FILE` with the exact encoding of the Relay recommendation to serve");
  set.Uint("key-not-before", &not_before, 0, "first Unix `MS` the key signs at (default: start)");
  set.Uint("key-not-after", &not_after, 0,
           "Unix `MS` from which the key no longer signs (default: 30 days after start)");
  set.SetUsage([&] {
    Print(output,
          "Usage: tw-registry-service -listen HOST:PORT -audience NAME -signing-key FILE "
          "(-state FILE | -postgres CONNINFO [-postgres-pool N]) [-accept-realm NAME]... "
          "[-inflight N] [-relay-recommendation FILE] [-key-not-before MS -key-not-after MS] "
          "[-bootstrap-profile FILE -bootstrap-manifest FILE -bootstrap-update FILE "
          "-bootstrap-endpoint-id HEX] [-media-transport FILE]\n");
    set.PrintDefaults();
  });
  TW_RETURN_IF_ERROR(set.Parse(args));
  auto refuse = [&](const std::string& message) -> base::Result<Options> {
    Print(output, message + "\n");
    return base::Fail(base::Error(message));
  };
  if (!set.Args().empty()) return refuse("unexpected argument " + set.Args().front());
  // Comparing the two empty() results refuses both bad cases at once: neither -state nor -postgres
  // (true == true) and both together (false == false).
  if (options.listen.empty() || options.audience.empty() || options.signing_key.empty() ||
      options.state.empty() == options.postgres.empty()) {
    return refuse("-listen, -audience, -signing-key and one of -state and -postgres are required");
  }
  // Checked with -state as well, where the pool is not used, so a bad value is refused in either
  // mode.
  if (pool < 1 || pool > 1024) return refuse("-postgres-pool must be 1 to 1024");
  options.postgres_pool = static_cast<int>(pool);
  // One of the four being set makes all four required; for example, -bootstrap-profile alone is
  // refused below.
  const bool bootstrap_given =
      !options.bootstrap_profile.empty() || !options.bootstrap_manifest.empty() ||
      !options.bootstrap_update.empty() || !options.bootstrap_endpoint_id.empty();
  if (bootstrap_given &&
      (options.bootstrap_profile.empty() || options.bootstrap_manifest.empty() ||
       options.bootstrap_update.empty() || options.bootstrap_endpoint_id.empty())) {
    return refuse("the four -bootstrap options go together");
  }
  if ((bootstrap_given || !options.media_transport.empty()) && options.postgres.empty()) {
    return refuse("-bootstrap and -media-transport serve only with -postgres");
  }
  if (!options.postgres.empty()) {
    if (auto valid = ValidatePostgresConninfo(options.postgres); !valid) {
      return refuse(valid.error().Message());
    }
  }
  if (inflight < 1 || inflight > 4096) return refuse("-inflight must be 1 to 4096");
  options.inflight = static_cast<int>(inflight);
  // WasSet is asked instead of comparing with 0, because an explicit "-key-not-before 0" is a
  // valid start and must count as given.
  if (set.WasSet("key-not-before") != set.WasSet("key-not-after")) {
    return refuse("-key-not-before and -key-not-after go together");
  }
  if (set.WasSet("key-not-before")) {
    // The window must not be empty: 1000 to 1000 is refused, 1000 to 1001 passes. Bounding the end
    // bounds the start too, since the start is below it.
    if (not_before >= not_after || not_after > continuous::kMaxUnixMS) {
      return refuse("the key window must have -key-not-before below -key-not-after");
    }
    // Without the two flags these fields stay unset, and Start derives the window from its own
    // clock reading.
    options.key_not_before = not_before;
    options.key_not_after = not_after;
  }
  return options;
}

// Builds the server step by step; a failing step returns early and destroys the partly built
// object, so the destructor has to cope with members that were never set. A null `clock` or
// `continuous` selects the system one.
base::Result<std::unique_ptr<RegistryServer>> RegistryServer::Start(
    const Options& options, cspregistryv2::LogLine log,
    std::shared_ptr<cspregistryv2::ServiceClock> clock,
    std::shared_ptr<continuous::Clock> continuous) {
  std::unique_ptr<RegistryServer> server(new RegistryServer());
  // Listening comes first, so that a malformed or taken address opens no state. The address may
  // be any the operator names, not loopback alone.
  const base::TcpServer::Settings listening{
      .workers = options.inflight, .fault = ReportConnectionFault, .loopback_only = false};
  TW_ASSIGN_OR_RETURN(server->server_, base::TcpServer::Listen(options.listen, listening));
  // Kept on the object because Wait destroys `server_`.
  server->address_ = server->server_->address();
  server->port_ = server->server_->port();
  continuous::WallClock& wall = continuous::SystemWallClock();
  const continuous::WallTime now = wall.Now();
  // A wall reading that is not usable becomes 1, and the default key window and a newly made state
  // then count from there.
  const uint64_t now_ms = continuous::UsableUnixMS(now).value_or(1);
  if (continuous) {
    server->continuous_ = std::move(continuous);
  } else {
    TW_ASSIGN_OR_RETURN(server->continuous_, continuous::NewSystemClock());
  }

  TW_ASSIGN_OR_RETURN(server->custody_, FileKeyCustody::Load(options.signing_key));
  // With neither flag given, the window opens at `now_ms` and closes kDefaultKeyLifetimeMS later.
  const uint64_t not_before_ms = options.key_not_before.value_or(now_ms);
  const uint64_t not_after_ms =
      options.key_not_after.value_or(now_ms + static_cast<uint64_t>(kDefaultKeyLifetimeMS));
  auto not_before = continuous::WallTimeOfMS(not_before_ms);
  auto not_after = continuous::WallTimeOfMS(not_after_ms);
  if (!not_before || !not_after) return base::Fail("the key window is out of range");
  // The authority and the engine are given the same key bytes and the same window, so they cannot
  // disagree on them.
  const base::Bytes public_key = base::ToBytes(server->custody_->public_key());
  TW_ASSIGN_OR_RETURN(server->authority_, cspregistrytrust::RegistrySigningAuthority::New(
                                              options.audience, public_key, *not_before, *not_after,
                                              server->custody_->Callables()));

  std::optional<cspregistryv2::RelayRecommendation> recommendation;
  if (!options.relay_recommendation.empty()) {
    TW_ASSIGN_OR_RETURN(recommendation, ReadRecommendation(options.relay_recommendation));
  }
  cspregistryv2::EngineSettings engine;
  if (options.postgres.empty()) {
    const std::vector<std::string> realms = options.accept_realms;
    TW_ASSIGN_OR_RETURN(auto store, cspregistryv2::FileStateStore::Open(options.state, [&] {
                          return cspregistryv2::NewState(realms, now_ms);
                        }));
    // The server keeps the store beside the storage built on it, for the early signature check
    // further down. With -postgres `store_` stays null and that check is skipped.
    server->store_ = std::move(store);
    engine.storage = cspregistryv2::NewWholeStateStorage(server->store_);
  } else {
    // The accepted realms and the trust live in the database's policy row.
    TW_ASSIGN_OR_RETURN(PostgresParts parts, OpenPostgres(options, now_ms, server->continuous_));
    engine.storage =
        cspregistryv2::NewPostgresStorage(std::move(parts.registry), server->continuous_);
    engine.security_node_authority = std::move(parts.bootstrap);
    engine.media_transport = std::move(parts.media);
    // Copied to the engine first and moved to the server after; the reverse order would hand the
    // engine a moved-from value.
    engine.recommendation_control = parts.control;
    server->relay_control_ = std::move(parts.control);
  }
  engine.audience = options.audience;
  engine.authority = server->authority_;
  engine.public_key = public_key;
  engine.not_before = *not_before;
  engine.not_after = *not_after;
  engine.random = &base::SystemRandom();
  engine.relay_recommendation = std::move(recommendation);
  engine.log = log;
  TW_ASSIGN_OR_RETURN(server->engine_, cspregistryv2::Engine::New(std::move(engine)));
  // The engine checks each stored signature once; doing that now keeps the first request after a
  // start with many stored answers from spending its whole run deadline on it. A state that fails
  // the check fails every request the same way later, so the result is not needed here.
  if (server->store_) {
    if (auto loaded = server->store_->LoadState()) {
      (void)server->engine_->validateEngineState(loaded->second);
    }
  }

  // The service's health callback and the KeepTimeReadings loop share this object through the
  // server, so it must exist before either is set up.
  server->health_ = std::make_unique<cspregistryv2::WallStepHealth>(wall, *server->continuous_);

  cspregistryv2::ServiceSettings settings;
  settings.engine = server->engine_.get();
  settings.clock =
      clock ? std::move(clock) : cspregistryv2::NewSystemServiceClock(wall, server->continuous_);
  settings.continuous = server->continuous_;
  settings.bucket_random = &base::SystemRandom();
  settings.padding_random = &base::SystemRandom();
  settings.rates = std::make_shared<cspregistryv2::RegistryRateLimiter>();
  // The same number sets the listener's worker count above, so connections and running requests
  // are sized together.
  settings.inflight = options.inflight;
  // On rows, requests run side by side, each in its own transaction.
  settings.row_level = !options.postgres.empty();
  settings.time_health = [health = server->health_.get()] { return health->Check(); };
  // Borrowed from `server_`, so the service must run nothing once Wait has destroyed it.
  settings.workers = &server->server_->workers();
  settings.log = log;
  TW_ASSIGN_OR_RETURN(server->service_, cspregistryv2::Service::New(std::move(settings)));

  // The loop and the connection handler hold this raw pointer and own nothing. The object must
  // therefore outlive both, which is why the destructor stops and waits before members go away.
  RegistryServer* self = server.get();
  auto [ticking, stop_ticking] = base::Context::WithCancel(base::Context::Background());
  server->stop_ticking_ = std::move(stop_ticking);
  asio::co_spawn(server->server_->Executor(), self->KeepTimeReadings(ticking), asio::detached);
  // Accepting comes last: Serve uses `service_` and `continuous_` without checking them, so both
  // must be set before the first connection.
  server->server_->Start([self](tcp::socket& socket, base::Context ctx) {
    return self->Serve(socket, std::move(ctx));
  });
  return server;
}

// Stop has to precede Wait, which would otherwise block for good. The engine and the authority are
// closed only after that, and the null checks cover a Start that failed midway.
RegistryServer::~RegistryServer() {
  Stop();
  Wait();
  if (engine_) engine_->Close();
  if (authority_) authority_->Close();
}

void RegistryServer::Stop() {
  // Holding the lock throughout keeps `server_` alive here: Wait needs the same lock to see
  // `stopping_`, and resets `server_` only afterwards. A later Stop returns before it touches the
  // pointer.
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  if (server_) server_->Close();
  if (stop_ticking_) stop_ticking_();
  stopped_.notify_all();
}

void RegistryServer::Wait() {
  // Only the first caller waits and destroys the server; later calls return at once, even while
  // the first is still blocked.
  if (joined_.exchange(true)) return;
  {
    std::unique_lock lock(mu_);
    // The predicate also covers a Stop that ran before this wait began, whose notification would
    // otherwise be missed.
    stopped_.wait(lock, [&] { return stopping_; });
  }
  server_.reset();
}

// Reads one line and lets the service take over if it starts with the Registry prefix. Anything
// else, a failed read included, is closed without a reply.
asio::awaitable<void> RegistryServer::Serve(tcp::socket& socket, base::Context ctx) {
  // The carrier takes the socket away from the server, so the end of `ctx` closes it in its stead.
  cspcarrier::ConnectionPtr connection = cspcarrier::WrapTcp(std::move(socket));
  const base::Subscription closing = cspcarrier::CloseWhenDone(ctx, *connection);
  // A reading that fails is refused by the service.
  const int64_t start = continuous_->Now().value_or(-1);
  auto opening = cspcarrier::SetDeadlineAfter(*connection, cspcarrier::Deadlines::kRead,
                                              *continuous_, kOpeningWindow);
  {
    // The service continues on this same reader, so input it has already buffered is not lost. The
    // inner block ends the reader before the connection is closed.
    cspregistryv2::PreparedReader reader(*connection);
    auto line = co_await reader.ReadLine(kMaxOpeningLine);
    // The service bounds the rest from the same start.
    if (opening) *opening = continuous::IoDeadline();
    // `trimmed` only views `line`, so the text is copied into a new string when it is passed on.
    const std::string_view trimmed = line ? relaywire::TrimLine(*line) : std::string_view();
    if (trimmed.starts_with(cspregistryv2::kRegistryOpeningPrefix)) {
      // The front end checks the line as a relay hands it on: trimmed, with one line feed.
      (void)co_await service_->ServePreparedConnection(connection.get(), &reader,
                                                       std::string(trimmed) + "\n", start);
    }
  }
  (void)connection->Close();
}

// Takes the first reading at once and another after each tick, so the health check has readings
// even when no requests arrive. It ends when Stop cancels `ctx`.
asio::awaitable<void> RegistryServer::KeepTimeReadings(base::Context ctx) {
  // A stop that comes while a finished wait is still queued finds nothing to cancel, so the loop
  // also looks at `ctx` itself.
  continuous::Ticker ticker(continuous_, kTimeReadingPeriod);
  while (!ctx.Done()) {
    (void)health_->Check();
    if (!co_await continuous::AsyncTick(ticker, ctx)) co_return;
  }
}

// Returns 0 after a signalled stop or a request for help, 2 for a bad command line and 1 when the
// server cannot start.
int Main(std::span<const std::string> args, base::Writer& out, base::Writer& err) {
  auto options = ParseOptions(args, err);
  if (!options) return base::Is(options.error(), base::ErrHelp) ? 0 : 2;
  // The threads the server starts inherit the mask, so the signals reach only the wait below.
  base::StopSignals stop({SIGTERM, SIGINT});
  auto server = RegistryServer::Start(*options);
  if (!server) {
    Print(err, "tw-registry-service: " + server.error().Message() + "\n");
    return 1;
  }
  // Prints the listener's own address, not the flag's text, since with port 0 the flag does not
  // tell which port was picked.
  Print(out, "listening on " + (*server)->address() + "\n");
  (void)stop.Wait();
  (*server)->Stop();
  (*server)->Wait();
  // Stop and Wait have already run, so the destructor's calls to them return at once and what
  // remains is closing the engine and the authority.
  server->reset();
  return 0;
}

}  // namespace twregistryservice
