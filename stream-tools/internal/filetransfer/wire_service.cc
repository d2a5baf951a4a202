/*
 * Connects a file service to a wire, so that selections can be offered to the peer and the peer's
 * offer can be pasted here. AttachWire installs the wire's handlers and registers a WireEndpoint,
 * which sends some calls on to the peer and answers others itself from the wire's offers. Pastes
 * and name reviews run as jobs: the call checks its arguments, enters a job and answers with its
 * id, and the outcome follows as an event. Granted selections and pastes work through a share's
 * root instead of free paths.
 */
#include "stream-tools/internal/filetransfer/wire_service.h"

#include <chrono>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "stream-tools/internal/fileapi/calls.h"
#include "stream-tools/internal/fileapi/transfer.h"
#include "stream-tools/internal/fileservice/granted_publish.h"
#include "stream-tools/internal/fileservice/share_args.h"
#include "stream-tools/internal/filetransfer/engine.h"
#include "stream-tools/internal/filetransfer/granted_selection.h"
#include "stream-tools/internal/writefs/errors.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace filetransfer {
namespace {

using fileservice::CallAnswer;
using fileservice::Failed;
using fileservice::Json;

// What a finished name review leaves for the caller that collects it: the planned names, or the
// reason there are none.
struct NameReviewResult {
  // The record is stored only after a review has ended, so ready stays true for success and
  // failure alike. Names or error is left out of the JSON when empty.
  bool ready = true;
  std::vector<std::string> names;
  std::string error;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("ready", &NameReviewResult::ready),
      jsonrecord::Member("names", &NameReviewResult::names, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &NameReviewResult::error, jsonrecord::kOmitEmpty),
  };
};

// The calls' arguments, read leniently; absent arguments or null read as the empty record.
struct ManifestArgs {
  std::string item;
  int64_t offset = 0;
  // Zero, which is also what an absent limit reads as, selects the standard page size in the
  // "manifest" call.
  int64_t limit = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("item", &ManifestArgs::item),
      jsonrecord::Member("offset", &ManifestArgs::offset),
      jsonrecord::Member("limit", &ManifestArgs::limit),
  };
};
struct ReviewArgs {
  std::string offer_id;
  std::vector<std::string> paths;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("offerID", &ReviewArgs::offer_id),
      jsonrecord::Member("paths", &ReviewArgs::paths),
  };
};

// Returns true with the defaults untouched when there are no arguments, so a caller must check for
// itself that the members it needs are filled. False means that the arguments could not be read
// into the record.
template <jsonrecord::Record T>
bool ReadArgs(const Json* args, T& out) {
  if (args == nullptr || args->is_null()) return true;
  return static_cast<bool>(jsonrecord::ReadTree(*args, out, jsonrecord::Policy::kLenient));
}

// A call's answer of one result record: the offers as they stand, or the job a call started.

CallAnswer Answer(const jsonrecord::Record auto& record) {
  return CallAnswer{jsonrecord::ToTree(record), std::nullopt};
}

// Text that does not decode becomes JSON null, so a caller cannot tell it from a real null answer.
Json Parsed(const std::string& text) {
  base::Result<Json> tree = fileservice::DecodeFirstValue(text);
  return tree ? std::move(*tree) : Json(nullptr);
}

// An empty text passes, since there is no character to object to; the caller checks for 64
// characters first.
bool IsHexText(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Shared ownership matters here: the jobs capture a shared pointer to the endpoint, which keeps it
// and its wire alive while they run. The service is held by plain reference and has to outlive the
// endpoint.
class WireEndpoint final : public fileservice::RemoteEndpoint,
                           public std::enable_shared_from_this<WireEndpoint> {
 public:
  WireEndpoint(fileservice::Service& service, std::shared_ptr<Wire> wire)
      : service_(service), wire_(std::move(wire)) {}

  // The result of the send is dropped, so an event that cannot be sent raises no error for the
  // caller.
  void SendEvent(const std::string& event_json) override { (void)wire_->SendEvent(event_json); }

  base::Result<std::string> CallPeer(const base::Context& ctx, const std::string& method,
                                     const std::string& args) override {
    return wire_->Call(ctx, method, args);
  }
  base::Result<base::Bytes> ReadPeerBinary(const base::Context& ctx,
                                           const std::string& args) override {
    return wire_->CallBinaryRead(ctx, args);
  }
  bool BinaryReadSupported() override { return wire_->BinaryRPCReadSupported(); }
  bool Enabled() override { return wire_->Enabled(); }
  base::Context Lifetime() const override { return wire_->Lifetime(); }

  // Read-only serving ends with the wire's life.
  void WatchLifetime() {
    // The callback uses a bare this, so its subscription is kept in the endpoint itself.
    lifetime_ = wire_->Lifetime().OnDone([this] { service_.CloseReadOnly(); });
  }

  // Passes the call to the peer and waits for its answer, at most 30 seconds by the wire's own
  // clock, or less if the caller's context ends sooner. Absent arguments travel as the text
  // "null".
  CallAnswer Forward(const base::Context& ctx, std::string_view method, const Json* args) override {
    auto [bounded, stop] = continuous::WithTimeout(wire_->clock(), ctx, std::chrono::seconds(30));
    base::Result<std::string> result =
        wire_->Call(bounded, std::string(method),
                    args == nullptr ? std::string("null") : fileservice::EncodeJson(*args));
    // Comes before the result is examined, so the timeout is ended on the failure path too.
    stop();
    if (!result) return Failed(result.error());
    return CallAnswer{Parsed(*result), std::nullopt};
  }

  // Answers on this side, unlike Forward. The two granted methods take their arguments as a JSON
  // string that holds the encoded record; the others take the record itself.
  CallAnswer Call(const base::Context& ctx, std::string_view method, const Json* args) override {
    if (method == "select") {
      fileapi::SelectArgs in;
      if (!ReadArgs(args, in)) return Failed(base::Error("invalid file service arguments"));
      // Held while the source is built, offered and stored, so two selections cannot interleave
      // and leave selection_ pointing at a source other than the one offered last. If offering
      // fails, the earlier selection_ stays.
      std::lock_guard selecting(select_mu_);
      base::Result<std::shared_ptr<SelectionSource>> source =
          NewSelectionSourceContext(ctx, in.paths);
      if (!source) return Failed(source.error());
      if (base::Status offered = wire_->Offer(*source); !offered) return Failed(offered.error());
      selection_ = *source;
      return CallAnswer{Parsed(OfferJson((*source)->Offer())), std::nullopt};
    }
    if (method == "offers") {
      fileapi::Offers<ClipboardOffer> out{.local = wire_->LocalOffer(),
                                          .remote = wire_->RemoteOffer()};
      out.local_available = out.local.has_value();
      out.remote_available = out.remote.has_value();
      return Answer(out);
    }
    if (method == "manifest") {
      ManifestArgs in;
      if (!ReadArgs(args, in)) return Failed(base::Error("invalid file service arguments"));
      base::Result<ManifestPage> page =
          wire_->LocalManifest(in.item, in.offset, in.limit == 0 ? kManifestPageEntries : in.limit);
      if (!page) return Failed(page.error());
      return CallAnswer{Parsed(ManifestPageJson(*page)), std::nullopt};
    }
    if (method == "paste") return Paste(args);
    if (method == "reviewNames") return ReviewNames(args);
    if (method == "readOnlySelect") return SelectGranted(ctx, ArgText(args));
    if (method == "writePaste") return PasteGranted(ctx, ArgText(args));
    return Failed(fileservice::ErrUnknownMethod);
  }

 private:
  // Checks the whole request before a job is entered, so a refused paste takes up no job. The
  // answer holds only the job id; success or failure arrives later in the "finished" event.
  CallAnswer Paste(const Json* args) {
    fileapi::PasteArgs in;
    if (!ReadArgs(args, in)) return Failed(base::Error("invalid file service arguments"));
    const std::string& item_id = in.item;
    const std::string& name = in.name;
    const std::string& directory = in.directory;
    const std::string& fingerprint = in.expected_manifest_sha256;
    const std::map<std::string, std::string>& names = in.names;
    const std::vector<std::string>& skip = in.skip_paths;
    const std::optional<int64_t>& expected_bytes = in.expected_bytes;
    // The offer is copied once, and both the checks and the job work on that copy, even if the
    // peer offers something else in the meantime.
    std::optional<ClipboardOffer> remote = wire_->RemoteOffer();
    if (!remote) return Failed(base::Error("no remote file selection"));
    ClipboardOffer offer = *remote;
    // Without an item the whole selection is pasted. With one, the entry is copied and its items
    // are cleared, so the engine sees a single selected file or folder.
    if (!item_id.empty()) {
      const ClipboardOffer* entry = remote->Entry(item_id);
      if (entry == nullptr) return Failed(base::Error("selected file is no longer offered"));
      offer = *entry;
      offer.items.clear();
    }
    if (!name.empty()) {
      // A new name makes sense for one item only and must be a single path component; a slash or a
      // dot name could lead out of the destination directory.
      if (item_id.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return Failed(base::Error("invalid requested file name"));
      }
      offer.name = name;
    }
    if ((!names.empty() || !skip.empty()) && item_id.empty()) {
      return Failed(base::Error("native name plan requires one selected item"));
    }
    // The limit covers both lists together: 600 names with 400 skipped paths pass, 601 with 400 do
    // not.
    if (names.size() + skip.size() > 1000) {
      return Failed(base::Error("native name plan exceeds entry limit"));
    }
    // Skipping paths changes what will arrive, so the caller must state the result it reviewed: a
    // byte count from 0 up to the offer's size, and a fingerprint of 64 hex digits. For an offer
    // of 5 bytes, 5 is accepted and 6 is refused. Without skipped paths, giving either value is an
    // error.
    if (!skip.empty()) {
      if (!expected_bytes || *expected_bytes < 0 || *expected_bytes > offer.size) {
        return Failed(base::Error("native skipped subset has no valid expected byte count"));
      }
      if (fingerprint.size() != 64) {
        return Failed(base::Error("missing or invalid reviewed subset fingerprint"));
      }
      if (!IsHexText(fingerprint))
        return Failed(base::Error("invalid reviewed subset fingerprint"));
    } else if (expected_bytes) {
      return Failed(base::Error("unexpected native subset byte count"));
    } else if (!fingerprint.empty()) {
      return Failed(base::Error("unexpected native subset fingerprint"));
    }
    if (!directory.starts_with("/")) return Failed(base::Error("destination must be absolute"));
    auto entered =
        service_.EnterJob(base::Error("too many active file transfers; wait or cancel one"));
    if (!entered) return Failed(entered.error());
    auto [job, job_ctx] = std::move(*entered);

    Engine engine;
    engine.rules = LocalNameRules();
    // The engine's callbacks hold a bare this; the job's closure also captures self, which keeps
    // it valid while the engine runs.
    engine.ask = [this, job](const base::Context& ctx, const fileservice::Question& question) {
      return service_.AskDecision(ctx, job, question);
    };
    engine.on_progress = [this, job](const fileservice::Progress& progress) {
      service_.Emit(
          fileservice::ServiceEvent{.job = job, .type = "progress", .progress = progress});
    };
    if (!names.empty()) engine.approved_names = names;
    engine.skip_paths = {skip.begin(), skip.end()};
    engine.expected_bytes = expected_bytes;
    engine.expected_manifest_sha256 = fingerprint;
    auto self = shared_from_this();
    base::Status started = service_.RunJob(
        job, job_ctx,
        [self, job, engine = std::move(engine), offer, directory,
         skip](const base::Context& job_ctx) {
          Wire& wire = *self->wire_;
          // Adapts the wire's stream to the engine's writer: each block is written as it comes,
          // and a write error is returned as a failed status. The skip list goes with each fetch.
          // The reference to the wire holds because self outlives the run.
          FetchFunc fetch = [&wire, skip](const base::Context& ctx, const std::string& id,
                                          base::Writer& out) -> base::Result<Result> {
            TW_ASSIGN_OR_RETURN(StreamResult r, wire.FetchFiltered(
                                                    ctx, id,
                                                    [&out](base::ByteSpan data) -> base::Status {
                                                      base::IoResult w = out.Write(data);
                                                      if (w.err) return base::Fail(*w.err);
                                                      return base::Ok();
                                                    },
                                                    skip));
            return Result{.bytes = r.bytes, .sha256 = r.sha256, .entries = r.entries};
          };
          // The closure is not mutable, so its captured engine is const; Paste runs on a copy.
          Engine run = engine;
          PasteReport report;
          base::Status done = run.Paste(job_ctx, directory, fetch, offer, report);
          // One "finished" event is sent on either outcome. The report goes along even after an
          // error, so the listener learns what it recorded before the paste stopped.
          fileservice::ServiceEvent finished{.job = job, .type = "finished"};
          finished.report = fileservice::TransferReport{.completed = report.completed,
                                                        .skipped = report.skipped,
                                                        .warnings = report.warnings};
          if (!done) finished.error = done.error().Message();
          self->service_.Emit(std::move(finished));
        });
    if (!started) return Failed(started.error());
    return Answer(fileapi::JobStarted{job});
  }

  // Plans destination names for paths of the peer's current offer, asking the user where needed.
  // The caller gets a job id first, and collects the names after the "nameReviewFinished" event.
  CallAnswer ReviewNames(const Json* args) {
    ReviewArgs in;
    const bool read = ReadArgs(args, in);
    const std::string offer_id = in.offer_id;
    const std::vector<std::string> paths = in.paths;
    std::optional<ClipboardOffer> remote = wire_->RemoteOffer();
    // Unreadable arguments, a missing offer, a different offer id and a path count outside 1 to
    // 1000 share one error, which is why a failed read does not return earlier.
    if (!read || !remote || remote->id != offer_id || paths.empty() || paths.size() > 1000) {
      return Failed(base::Error("remote file offer changed or invalid name review"));
    }
    auto entered = service_.EnterJob(base::Error("too many active file jobs"));
    if (!entered) return Failed(entered.error());
    auto [job, job_ctx] = std::move(*entered);
    auto self = shared_from_this();
    base::Status started =
        service_.RunJob(job, job_ctx, [self, job, offer_id, paths](const base::Context& job_ctx) {
          fileservice::Service& service = self->service_;
          AskCallback ask = [&service, job](const base::Context& ctx,
                                            const fileservice::Question& question) {
            return service.AskDecision(ctx, job, question);
          };
          base::Result<std::vector<std::string>> planned =
              PlanDestinationNames(job_ctx, paths, LocalNameRules(), ask);
          std::optional<base::Error> failed;
          if (!planned) {
            // Planning can wait on the user's answers, and the peer may offer something else
            // during that time. Names planned for the old offer are then discarded and the review
            // fails.
            failed = planned.error();
          } else if (std::optional<ClipboardOffer> now = self->wire_->RemoteOffer();
                     !now || now->id != offer_id) {
            failed = base::Error("remote file offer changed during name review");
          }
          NameReviewResult result;
          if (failed) {
            result.error = failed->Message();
          } else {
            result.names = *planned;
          }
          // Stored before the event goes out, so a listener that reacts at once finds the result
          // in place.
          service.StoreReview(job, jsonrecord::ToTree(result));
          fileservice::ServiceEvent finished{.job = job, .type = "nameReviewFinished"};
          if (failed) finished.error = failed->Message();
          service.Emit(std::move(finished));
        });
    if (!started) return Failed(started.error());
    return Answer(fileapi::JobStarted{job});
  }

  // Absent or non-string arguments become an empty text, which leaves the verdict to the decoder
  // that reads it.
  static std::string ArgText(const Json* args) {
    return args != nullptr && args->is_string() ? args->get<std::string>() : std::string();
  }

  // Offers paths below a share that was granted read-only. The context must be one that can end
  // and has not ended, so the selection is not built under an unlimited one. These checks and a
  // missing root give the same error, which does not reveal which one failed.
  CallAnswer SelectGranted(const base::Context& ctx, const std::string& text) {
    base::Result<fileservice::GrantedSelectArgs> args = fileservice::DecodeGrantedSelectArgs(text);
    if (!args || !ctx.CanEnd() || ctx.Done() || !wire_->Enabled()) {
      return Failed(fileservice::ErrGrantedSelection);
    }
    // The same lock as in "select", because both kinds of selection replace the wire's offer and
    // selection_.
    std::lock_guard selecting(select_mu_);
    std::shared_ptr<readonlyfs::Source> root = service_.GrantedReadOnlyRoot(args->share);
    if (!root) return Failed(fileservice::ErrGrantedSelection);
    base::Result<std::shared_ptr<GrantedSelectionSource>> source =
        NewGrantedSelection(ctx, root, args->paths);
    if (!source) return Failed(source.error());
    if (base::Status offered = wire_->Offer(*source); !offered) return Failed(offered.error());
    selection_ = *source;
    return CallAnswer{Parsed(OfferJson((*source)->Offer())), std::nullopt};
  }

  // Starts a job that receives the peer's whole offer into a granted share. It takes no item, new
  // name or skip list, and the destination is checked as a share path, not an absolute one.
  CallAnswer PasteGranted(const base::Context& ctx, const std::string& text) {
    base::Result<fileservice::GrantedPasteArgs> args = fileservice::DecodeGrantedPasteArgs(text);
    if (!args || !ctx.CanEnd() || ctx.Done() || !fileservice::ValidSharePath(args->path) ||
        !wire_->Enabled()) {
      return Failed(writefs::ErrUnsafePath);
    }
    std::optional<ClipboardOffer> offer = wire_->RemoteOffer();
    if (!offer) return Failed(fileservice::ErrNoRemoteSelection);
    base::Result<fileservice::Service::GrantedPaste> entered =
        service_.EnterGrantedPaste(args->share);
    if (!entered) return Failed(entered.error());
    const std::string job = entered->job;
    auto self = shared_from_this();
    // The job id and context are copied out first, because the closure below takes over the rest
    // of the granted paste by move.
    base::Context paste_ctx = entered->ctx;
    base::Status started =
        service_.RunJob(job, paste_ctx,
                        [self, paste = std::move(*entered), offer = std::move(*offer),
                         destination = args->path](const base::Context& ctx) {
                          // The captured paste is const, so a copy is made to carry the context
                          // that RunJob hands to the job.
                          fileservice::Service::GrantedPaste run = paste;
                          run.ctx = ctx;
                          fileservice::ServiceEvent finished{.job = paste.job, .type = "finished"};
                          fileservice::TransferReport report;
                          base::Status done = self->ReceiveGranted(run, destination, offer, report);
                          finished.report = std::move(report);
                          if (!done) finished.error = done.error().Message();
                          self->service_.Emit(std::move(finished));
                        });
    if (!started) return Failed(started.error());
    return Answer(fileapi::JobStarted{job});
  }

  // Receives the offer into a private stage folder with the paste engine, then publishes what
  // arrived into the share.
  base::Status ReceiveGranted(const fileservice::Service::GrantedPaste& paste,
                              const std::string& destination, const ClipboardOffer& offer,
                              fileservice::TransferReport& report) {
    fileservice::WriteRoot& root = *paste.root;
    // Taken before closed() is read and held until the stage has been removed, so whoever needs
    // this lock exclusively waits for the whole paste. Several pastes can hold it at the same
    // time.
    std::shared_lock held(root.mu);
    if (root.closed() || paste.ctx.Done()) return base::Fail(writefs::ErrWriteClosed);
    TW_ASSIGN_OR_RETURN(std::unique_ptr<fileservice::GrantedStage> stage,
                        fileservice::GrantedStage::Make());
    // Wrapped in a lambda so that each early return inside still reaches the removal of the stage
    // below.
    auto received = [&]() -> base::Status {
      Engine engine;
      engine.rules = LocalNameRules();
      const std::string job = paste.job;
      engine.ask = [this, job](const base::Context& ctx, const fileservice::Question& question) {
        return service_.AskDecision(ctx, job, question);
      };
      engine.on_progress = [this, job](const fileservice::Progress& progress) {
        fileservice::Progress shown = progress;
        // The items still have to reach the share.
        if (shown.state == "completed") shown.state = "publishing";
        service_.Emit(fileservice::ServiceEvent{.job = job, .type = "progress", .progress = shown});
      };
      Wire& wire = *wire_;
      FetchFunc fetch = [&wire](const base::Context& ctx, const std::string& id,
                                base::Writer& out) -> base::Result<Result> {
        TW_ASSIGN_OR_RETURN(StreamResult r,
                            wire.Fetch(ctx, id, [&out](base::ByteSpan data) -> base::Status {
                              base::IoResult w = out.Write(data);
                              if (w.err) return base::Fail(*w.err);
                              return base::Ok();
                            }));
        return Result{.bytes = r.bytes, .sha256 = r.sha256, .entries = r.entries};
      };
      PasteReport engine_report;
      base::Status pasted = engine.Paste(paste.ctx, stage->path(), fetch, offer, engine_report);
      if (!pasted) return pasted;
      // From here on the report has a list of completed items, empty at first. The engine's own
      // list is not used, as it describes the stage and not the share.
      report.completed = std::vector<std::string>{};
      report.skipped = engine_report.skipped;
      report.warnings = engine_report.warnings;
      std::vector<std::string> published;
      base::Status done =
          fileservice::PublishGrantedStage(paste.ctx, root, stage->path(), destination, published);
      // Copied into the report before the status is returned, so names that reached the share are
      // reported even if publishing failed later on.
      report.completed = std::move(published);
      return done;
    };
    base::Status done = received();
    // The stage is removed whether or not receiving worked. If only the removal fails, its error
    // becomes the result; if both fail, the two errors are joined so that neither is lost.
    base::Status removed = stage->Remove();
    if (!removed) {
      return done ? removed : base::Fail(writefs::JoinErrors(done.error(), removed.error()));
    }
    return done;
  }

  fileservice::Service& service_;
  std::shared_ptr<Wire> wire_;
  base::Subscription lifetime_;
  std::mutex select_mu_;
  // Holds the source offered last, so it stays alive at least until the next successful selection
  // replaces it; written under select_mu_.
  std::shared_ptr<const OfferSource> selection_;
};

}  // namespace

// Joins the two in both directions: peer calls and events reach the service through the handlers,
// and the service reaches the peer through the endpoint. The handlers hold a plain reference, so
// the service must outlive their use. Attach before messages can arrive, or early ones would find
// no handler.
void AttachWire(fileservice::Service& service, std::shared_ptr<Wire> wire) {
  auto endpoint = std::make_shared<WireEndpoint>(service, wire);
  wire->SetRPCHandler([&service](const base::Context& ctx, const std::string& method,
                                 const std::string& args) -> base::Result<std::string> {
    CallAnswer answer = service.ServePeer(ctx, method, args);
    // A call that failed in the service becomes a failed result for the wire; otherwise the answer
    // is sent as JSON text.
    if (answer.error) return base::Fail(*answer.error);
    return fileservice::EncodeJson(answer.result);
  });
  wire->SetEventHandler([&service](const std::string& event) { service.AppendRemote(event); });
  // No further remote write once the peer switches sharing off.
  wire->SetDisabledHandler([&service] { service.DisableWrites(); });
  service.AttachRemote(endpoint);
  // The lifetime watch starts last, when the service already knows the endpoint.
  endpoint->WatchLifetime();
}

}  // namespace filetransfer
