/*
 * Runs Wormhole transfers as background jobs of the file service. The start call validates its
 * arguments, enters a job with a time limit and answers at once with the job's id; what happens
 * later reaches the caller as events, ending with "finished". Sending prepares one payload,
 * publishes the code and waits for the peer. Receiving checks the offer, stores the data in a
 * temporary file and only then lets the transfer engine place it in the destination. Both
 * directions share the client, the event emitter and the throttled progress.
 */
#include "stream-tools/internal/fileservice/wormhole_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "base/jsonrecord/record.h"
#include "stream-tools/internal/fileapi/transfer.h"
#include "stream-tools/internal/fileservice/time.h"
#include "stream-tools/internal/fileservice/wormhole_payload.h"
#include "stream-tools/internal/filetransfer/metadata.h"
#include "stream-tools/internal/filetransfer/selection.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace fileservice {
namespace {

const base::Error& ErrArguments = base::Sentinel("invalid Wormhole arguments");
const base::Error& ErrNoPaths = base::Sentinel("select files or folders before sending");
const base::Error& ErrCodeOrDestination =
    base::Sentinel("valid Wormhole code and absolute destination required");
const base::Error& ErrDestinationNotFolder =
    base::Sentinel("Wormhole destination must be a directory");
const base::Error& ErrFull = base::Sentinel("file service closed or too many active transfers");
const base::Error& ErrNotAcknowledged =
    base::Sentinel("Wormhole peer did not acknowledge transfer");
const base::Error& ErrSourceChanged =
    base::Sentinel("source changed while sending; peer may have received changed data");
const base::Error& ErrUnsafeOffer = base::Sentinel("unsafe or unsupported Wormhole offer");
const base::Error& ErrOfferMetadata = base::Sentinel("invalid Wormhole file metadata");

// Covers the whole job, including the wait for the peer and for the user's decisions.
constexpr auto kJobLimit = std::chrono::minutes(30);
constexpr int64_t kReportEveryNs = 100'000'000;
constexpr size_t kMaxOfferMetadata = 4096;

using fileapi::wormholeRequest;

// Also lowercases the rest, because the code pattern accepts only small letters: " 7-Guitar-Nine "
// becomes "7-guitar-nine". Blank input gives an empty string.
std::string Trimmed(std::string s) {
  const char* space = " \t\r\n\f\v";
  size_t start = s.find_first_not_of(space);
  if (start == std::string::npos) return "";
  size_t end = s.find_last_not_of(space);
  s = s.substr(start, end - start + 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// A missing or failing clock reads as 0. Without a clock, Throttle sees no time pass and lets only
// the completing report through, with speed 0.
int64_t NowNs(continuous::Clock* clock) {
  if (!clock) return 0;
  auto now = clock->Now();
  return now ? *now : 0;
}

// Rate-limits progress to one report per 100 ms while data moves, with the speed since the last.
class Throttle {
 public:
  Throttle() {
    auto clock = continuous::NewSystemClock();
    if (clock) clock_ = *clock;
    last_ns_ = NowNs(clock_.get());
  }
  // The speed to report, or none when it is too early.
  std::optional<double> Due(int64_t bytes, bool complete) {
    int64_t now = NowNs(clock_.get());
    // Completion bypasses the wait, so a short transfer still reports its end.
    if (!complete && now - last_ns_ < kReportEveryNs) return std::nullopt;
    double seconds = static_cast<double>(now - last_ns_) / 1e9;
    // The marks move only when a report is due, so the speed covers the time since the last
    // report: 5,000,000 bytes in 250 ms give 20,000,000 per second. The zero test avoids a
    // division by zero.
    double speed = seconds > 0 ? static_cast<double>(bytes - last_bytes_) / seconds : 0;
    last_ns_ = now;
    last_bytes_ = bytes;
    return speed;
  }

 private:
  std::shared_ptr<continuous::Clock> clock_;
  int64_t last_ns_ = 0;
  int64_t last_bytes_ = 0;
};

// Copies what it is given into the temporary file, reporting "receiving".
class ProgressFileWriter : public base::Writer {
 public:
  // Neither the descriptor nor the emitter is owned; the emitter is held by reference and must
  // outlive the writer.
  ProgressFileWriter(int fd, Progress progress, const WormholeEmitter& emit)
      : fd_(fd), progress_(std::move(progress)), emit_(emit) {}
  // Loops because write may take only part of the data, and repeats a call interrupted by a
  // signal. On failure it returns the count already written and leaves progress unchanged.
  base::IoResult Write(base::ByteSpan data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {static_cast<int64_t>(done), readonlyfs::SystemFailure(errno)};
      done += n;
    }
    progress_.bytes += data.size();
    if (auto speed = throttle_.Due(progress_.bytes, progress_.bytes >= progress_.total)) {
      progress_.speed = *speed;
      emit_(ServiceEvent{.type = "progress", .progress = progress_});
    }
    return {static_cast<int64_t>(done), std::nullopt};
  }

 private:
  int fd_;
  Progress progress_;
  const WormholeEmitter& emit_;
  Throttle throttle_;
};

// The name comes from the peer and must be a single path component: "a/b" and ".." are refused,
// "..x" passes.
bool SafeOfferName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 puts the NUL byte into the set; without it the string would end before
  // it.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Runs one job from client setup to its last event. There is no early return: success and failure
// both go through the "finished" event and the final cancel.
void RunWormholeJob(Service& service, base::Context job_ctx, base::CancelFunc cancel,
                    std::string job, std::string direction, wormholeRequest request) {
  // Stamps job, transport and direction on each event, so the code below fills in only what is
  // specific to it.
  WormholeEmitter emit = [&service, job, direction](ServiceEvent event) {
    event.job = job;
    event.transport = "wormhole";
    event.direction = direction;
    service.Emit(std::move(event));
  };
  wormhole::Client client;
  client.RendezvousURL = Env("TW_WORMHOLE_MAILBOX_URL");
  client.TransitRelayAddress = Env("TW_WORMHOLE_TRANSIT_RELAY");
  client.PassPhraseComponentLength = 3;
  bool verify = request.verify;
  // The verifier is announced in either case. Without requested verification the answer is yes
  // unless the job has ended; with it, only the explicit choice "verify" continues, and a failed
  // or cancelled question counts as no.
  client.VerifierOk = [&service, &emit, job_ctx, job, verify](const std::string& verifier) {
    emit(ServiceEvent{.verifier = verifier, .type = "wormholeVerifier"});
    if (!verify) return !job_ctx.Done();
    auto decision = service.AskDecision(job_ctx, job,
                                        Question{.kind = "verifier",
                                                 .name = verifier,
                                                 .reason = kVerifierReason,
                                                 .choices = {"verify", "cancel"}});
    return decision && decision->action == "verify";
  };
  emit(ServiceEvent{.type = "progress",
                    .progress = Progress{.id = job, .name = "Wormhole", .state = "preparing"}});
  // Declared outside the receive call so that items completed before a failure still show up in
  // the final event.
  filetransfer::PasteReport report;
  base::Status done;
  if (direction == "send") {
    done = sendWormhole(job_ctx, client, request.paths, emit);
  } else {
    done = receiveWormhole(job_ctx, service, client, request.directory, request.code, job, emit,
                           report);
  }
  ServiceEvent finished{.type = "finished"};
  if (direction == "send") {
    finished.report = TransferReport{};
  } else {
    finished.report = TransferReport{
        .completed = report.completed, .skipped = report.skipped, .warnings = report.warnings};
  }
  if (!done) finished.error = done.error().Message();
  emit(std::move(finished));
  // Comes last, after the final event, and releases the context that carries the time limit.
  cancel();
}

}  // namespace

void InstallWormhole(Service& service) {
  service.SetWormholeStarter(
      [&service](const base::Context&, std::string_view method, const Json* args) {
        return startWormhole(service, method, args);
      });
}

// Validates before entering a job, so a refused request never starts one. Once a job is running,
// its errors arrive in the "finished" event and not in this answer.
CallAnswer startWormhole(Service& service, std::string_view method, const Json* args) {
  auto failed = [](const base::Error& err) { return CallAnswer{nullptr, err}; };
  wormholeRequest request;
  // Absent or null arguments leave the request empty; the checks for paths or code below then
  // refuse it.
  if (args != nullptr && !args->is_null() &&
      !jsonrecord::ReadTree(*args, request, jsonrecord::Policy::kLenient)) {
    return failed(ErrArguments);
  }
  if (args != nullptr && !args->is_null() && !args->is_object()) return failed(ErrArguments);
  request.code = Trimmed(request.code);
  std::string direction;
  if (method == "wormholeSend") {
    direction = "send";
    if (request.paths.empty() || request.paths.size() > filetransfer::kMaxSelectionPaths) {
      return failed(ErrNoPaths);
    }
  } else {
    direction = "receive";
    // A number and two to ten words joined by hyphens: "7-guitar-nine" matches, "7-guitar" does
    // not. Static, so the pattern is compiled once.
    static const std::regex kCode("^[0-9]+(?:-[a-z]+){2,10}$");
    if (!std::regex_match(request.code, kCode) || request.directory.empty() ||
        request.directory.front() != '/') {
      return failed(ErrCodeOrDestination);
    }
    // Tested before stat, because c_str() would end at the NUL and a different, shorter path would
    // be examined.
    if (request.directory.find('\0') != std::string::npos) return failed(ErrCodeOrDestination);
    struct stat st {};
    // stat follows links, so a link to a directory is a valid destination.
    if (::stat(request.directory.c_str(), &st) != 0) {
      return failed(readonlyfs::SystemFailure(errno));
    }
    if (!S_ISDIR(st.st_mode)) return failed(ErrDestinationNotFolder);
  }
  auto entered = service.EnterJob(ErrFull);
  if (!entered) return failed(entered.error());
  auto [job, entered_ctx] = std::move(*entered);
  auto [job_ctx, cancel] =
      continuous::WithTimeout(service.continuousClock(), entered_ctx, kJobLimit);
  // The job gets its own copies of the id, direction and request, as this function's locals are
  // gone once it returns.
  base::Status started = service.RunJob(
      job, job_ctx,
      [&service, cancel, job, direction, request = std::move(request)](const base::Context& ctx) {
        RunWormholeJob(service, ctx, cancel, job, direction, request);
      });
  if (!started) {
    // The job body that would have called cancel did not start, so the context is released here.
    cancel();
    return failed(started.error());
  }
  return CallAnswer{ToJson(fileapi::WormholeStarted{.job = job, .direction = direction}),
                    std::nullopt};
}

// Builds the payload, starts the send, publishes the code and waits for the result. The payload
// must stay alive until Wait returns, as the reader works on its descriptor.
base::Status sendWormhole(const base::Context& job_ctx, wormhole::Client& client,
                          const std::vector<std::string>& paths, const WormholeEmitter& emit) {
  TW_ASSIGN_OR_RETURN(auto selection, filetransfer::NewSelectionSourceContext(job_ctx, paths));
  TW_ASSIGN_OR_RETURN(wormholePayload payload, prepareWormholePayload(job_ctx, *selection));
  // Set before the send starts, since the client is handed over with that call.
  client.FileMetadata = filetransfer::MetadataJson(payload.metadata);
  wormhole::FdReadSeeker reader(payload.file.get());
  Throttle throttle;
  std::mutex progress_mu;
  std::string name = payload.name;
  auto progress = [&](int64_t sent, int64_t total) {
    if (job_ctx.Done()) return;
    // Throttle has no lock of its own; this one keeps its time and byte marks consistent if
    // progress calls overlap.
    std::lock_guard lock(progress_mu);
    auto speed = throttle.Due(sent, sent >= total);
    if (!speed) return;
    emit(ServiceEvent{.type = "progress",
                      .progress = Progress{.name = name,
                                           .state = "transferring",
                                           .bytes = static_cast<uint64_t>(sent),
                                           .total = static_cast<uint64_t>(total),
                                           .speed = *speed}});
  };
  std::vector<wormhole::SendOption> options = {wormhole::progressSendOption(progress)};
  base::Result<std::unique_ptr<wormhole::SendOperation>> op =
      payload.folder ? wormhole::SendDirectoryArchive(client, job_ctx, payload.name, reader,
                                                      payload.total, payload.entries, options)
                     : wormhole::SendFile(client, job_ctx, payload.name, reader, options);
  if (!op) return base::Fail(op.error());
  // Goes out before the wait, because the peer needs this code to connect.
  emit(ServiceEvent{.code = (*op)->Code(), .type = "wormholeCode"});
  emit(ServiceEvent{.type = "progress",
                    .progress = Progress{.name = payload.name,
                                         .state = "waiting",
                                         .total = static_cast<uint64_t>(payload.total)}});
  TW_ASSIGN_OR_RETURN(wormhole::SendResult result, (*op)->Wait(job_ctx));
  // A transfer can fail in three ways: Wait itself fails, the result carries an error, or the
  // result is not OK although it has none.
  if (result.Error) return base::Fail(*result.Error);
  if (!result.OK) return base::Fail(ErrNotAcknowledged);
  if (payload.folder) return base::Ok();
  // Compares the open file with the size and modification time, down to the nanosecond, recorded
  // in the payload. The data is already sent by now, so a difference can only be reported, not
  // undone.
  struct stat st {};
  if (fstat(payload.file.get(), &st) != 0 || st.st_size != payload.total ||
      st.st_mtim.tv_sec != payload.metadata.modified.seconds ||
      st.st_mtim.tv_nsec != payload.metadata.modified.nanoseconds) {
    return base::Fail(ErrSourceChanged);
  }
  return base::Ok();
}

// Works in order: check the offer, receive into a temporary file, compare the byte count, then
// paste. The destination is not handed to the engine until the data is complete, so a broken
// transfer leaves nothing there.
base::Status receiveWormhole(const base::Context& job_ctx, Service& service,
                             wormhole::Client& client, const std::string& destination,
                             const std::string& code, const std::string& job,
                             const WormholeEmitter& emit, filetransfer::PasteReport& report) {
  TW_ASSIGN_OR_RETURN(auto incoming, wormhole::Receive(client, job_ctx, code));
  wormhole::IncomingMessage& in = *incoming;
  // Closes the message on each return path from here on, after a rejection too.
  struct Closer {
    wormhole::IncomingMessage& in;
    ~Closer() { (void)in.Close(); }
  } closer{in};
  // Used only before the data is read, while the offer can still be turned down; later failures
  // simply return.
  auto reject = [&](const base::Error& err) -> base::Status {
    (void)in.Reject();
    return base::Fail(err);
  };
  // These values come from the peer and are checked before a file is created or a byte is read.
  // Negative sizes must go here, since the total is later cast to an unsigned type.
  if ((in.Type != wormhole::TransferFile && in.Type != wormhole::TransferDirectory) ||
      in.TransferBytes64 < 0 || in.TransferBytes64 > kWormholeMaxBytes ||
      in.UncompressedBytes64 < 0 || in.UncompressedBytes64 > kWormholeMaxBytes ||
      in.FileCount > kWormholeMaxEntries || !SafeOfferName(in.Name)) {
    return reject(ErrUnsafeOffer);
  }
  const char* tmp = getenv("TMPDIR");
  // mkstemp replaces the six X in place, so afterwards tmpl holds the name of the created file,
  // which Remover deletes on return.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-wormhole-receive-XXXXXX";
  int raw_fd = mkstemp(tmpl.data());
  if (raw_fd < 0) return reject(readonlyfs::SystemFailure(errno));
  base::UniqueFd fd(raw_fd);
  struct Remover {
    std::string path;
    ~Remover() { ::unlink(path.c_str()); }
  } remover{tmpl};
  bool folder = in.Type == wormhole::TransferDirectory;
  // Defaults for an offer without metadata: the present time and mode 0755 for a folder or 0644
  // for a file. If metadata is present, it is decoded over them.
  filetransfer::Metadata record;
  record.modified = NowLocal();
  record.mode = folder ? 0755 : 0644;
  std::vector<std::string> warnings;
  if (in.FileMetadata.empty()) {
    warnings.push_back(kNoMetadataWarning);
  } else if (in.FileMetadata.size() > kMaxOfferMetadata ||
             !filetransfer::DecodeMetadataJson(in.FileMetadata, record)) {
    return reject(ErrOfferMetadata);
  }
  ProgressFileWriter writer(fd.get(),
                            Progress{.id = job,
                                     .name = in.Name,
                                     .state = "receiving",
                                     .total = static_cast<uint64_t>(in.TransferBytes64)},
                            emit);
  contextReader reader(in, job_ctx);
  int64_t copied = 0;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    base::IoResult r = reader.Read(buf);
    // A read may return data together with its end or an error, so the bytes are written before
    // the error is examined.
    if (r.count > 0) {
      base::IoResult w = writer.Write(base::ByteSpan(buf.data(), static_cast<size_t>(r.count)));
      copied += w.count;
      // A write error replaces the read's result, even an end of file; otherwise a failed last
      // write would pass as a finished transfer.
      if (w.err) r.err = w.err;
    }
    if (r.err) {
      if (base::Is(*r.err, base::ErrEOF)) break;
      return base::Fail(base::Wrap("Wormhole-Empfang unterbrochen (" + std::to_string(copied) +
                                       " von " + std::to_string(in.TransferBytes64) + " Bytes): %w",
                                   *r.err));
    }
  }
  // An end of file alone does not prove completeness: the stream may stop short of the announced
  // size or run past it.
  if (copied != in.TransferBytes64) {
    return base::Fail("Wormhole byte count mismatch: " + std::to_string(copied) + " instead of " +
                      std::to_string(in.TransferBytes64));
  }
  // A job cancelled after the last byte stops here, before the destination is touched.
  if (auto err = job_ctx.Err()) return base::Fail(*err);

  filetransfer::Engine engine;
  engine.rules = filetransfer::LocalNameRules();
  engine.ask = [&service, job](const base::Context& ctx, const Question& question) {
    return service.AskDecision(ctx, job, question);
  };
  engine.on_progress = [&emit](const Progress& progress) {
    // The callback gets a const reference, so the state is changed on a copy.
    Progress p = progress;
    p.state = "committing";
    emit(ServiceEvent{.type = "progress", .progress = p});
  };
  filetransfer::ClipboardOffer offer;
  offer.id = job;
  offer.name = in.Name;
  // The unpacked size, which can differ from the transferred bytes compared above.
  offer.size = in.UncompressedBytes64;
  offer.directory = folder;
  offer.modified = record.modified;
  offer.mode = record.mode;
  // Reads through the descriptor of the temporary file, so fd must stay open until Paste returns.
  auto fetch = wormholeArchiveFetch(record, in.UncompressedBytes64, folder, fd.get());
  base::Status pasted = engine.Paste(job_ctx, destination, fetch, offer, report);
  // Put ahead of the engine's own warnings, and added even when the paste failed, so the final
  // event carries them either way.
  report.warnings.insert(report.warnings.begin(), warnings.begin(), warnings.end());
  return pasted;
}

}  // namespace fileservice
