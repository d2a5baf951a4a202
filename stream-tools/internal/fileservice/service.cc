/*
 * Answers the file service's named calls and keeps the state behind them: jobs, searches,
 * questions, name reviews and a ring of events. Call looks the method up in the table that
 * AddMethods fills, and the handlers work locally or pass the call to the attached peer. A job is
 * entered by EnterJob, run by RunJob and removed by LeaveJob; a question blocks it in AskDecision
 * until Decide brings the answer. mu_ guards the maps and the ring. The end of ctx_ makes the
 * closer thread run Close, and the destructor then joins what still runs.
 */
#include "stream-tools/internal/fileservice/service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/encoding.h"
#include "stream-tools/internal/fileapi/calls.h"
#include "stream-tools/internal/fileapi/entry.h"
#include "stream-tools/internal/fileapi/info.h"
#include "stream-tools/internal/fileservice/diagnostics.h"
#include "stream-tools/internal/fileservice/directory_entry.h"
#include "stream-tools/internal/fileservice/local_names.h"
#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/fileservice/trash.h"
#include "stream-tools/internal/fileservice/write_root.h"

namespace fileservice {
namespace {

bool EnvIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

CallAnswer Accepted() { return CallAnswer{ToJson(AcceptedResult{}), std::nullopt}; }

const char kInvalidArgs[] = "invalid file service arguments";

using fileapi::JobArgs;
using fileapi::JobStarted;
using fileapi::PendingResult;
using fileapi::QuestionArgs;
using fileapi::SearchPollArgs;
using fileapi::TrashArgs;

// The argument records of the service's own methods, each read by its method alone.
struct DecisionArgs {
  std::string question;
  Decision decision;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("question", &DecisionArgs::question),
      jsonrecord::Member("decision", &DecisionArgs::decision),
  };
};
struct SearchStartArgs {
  std::string path, query;
  bool include_hidden = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &SearchStartArgs::path),
      jsonrecord::Member("query", &SearchStartArgs::query),
      jsonrecord::Member("includeHidden", &SearchStartArgs::include_hidden),
  };
};

struct ReadyResult {
  bool ready = false;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("ready", &ReadyResult::ready)};
};

}  // namespace

base::Result<std::string> NewID(base::RandomSource& random) {
  uint8_t bytes[16];
  TW_RETURN_IF_ERROR(random.Fill(bytes));
  return base::HexEncode(bytes);
}

// The first decision stays: a second offer gets false and changes nothing.
bool Service::DecisionSlot::Offer(Decision decision) {
  std::lock_guard lock(mu_);
  if (decision_.has_value()) return false;
  decision_ = std::move(decision);
  cv_.notify_all();
  return true;
}

std::optional<Decision> Service::DecisionSlot::Wait(const base::Context& ctx) {
  // Subscribed before the lock is taken, because the callback takes the same lock. The
  // subscription is also destroyed after the lock is released, as it was declared first.
  base::Subscription wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return decision_.has_value() || ctx.Done(); });
  if (decision_.has_value()) return decision_;
  return std::nullopt;
}

std::unique_ptr<Service> Service::NewServiceWithPrivateGuards(
    const base::Context& ctx, std::vector<GuardRelease> guard_releases, ServiceOptions options) {
  return std::unique_ptr<Service>(new Service(ctx, std::move(guard_releases), std::move(options)));
}

Service::Service(const base::Context& ctx, std::vector<GuardRelease> guard_releases,
                 ServiceOptions options)
    : options_(std::move(options)), guard_releases_(std::move(guard_releases)) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(ctx);
  runner_.emplace(ctx_);
  diagnostics_ = EnvIsOne("TW_FILE_LAB_ONLY") && EnvIsOne("TW_WEBDAV_DIAGNOSTICS");
  clock_ = options_.clock;
  if (!clock_) {
    // When no system clock can be had, clock_ stays null: no recorder is made, and stored reviews
    // do not expire.
    base::Result<std::shared_ptr<continuous::Clock>> system = continuous::NewSystemClock();
    if (system) clock_ = *system;
  }
  if (diagnostics_ && clock_) recorder_ = std::make_unique<ReadOnlyDiagnostics>(clock_);
  AddMethods();
  // Started last, since a context that has already ended makes it call Close at once, which needs
  // the runner and the other members set up.
  closer_ = std::thread([this] {
    ctx_.Wait();
    Close();
  });
}

// The order matters: the cancel wakes the closer, whose join guarantees that Close has run and
// told the searches to stop; then the runner goes, and last the walker threads are joined.
Service::~Service() {
  cancel_();
  closer_.join();
  runner_.reset();
  std::vector<std::thread> walkers;
  {
    std::lock_guard lock(mu_);
    walkers.swap(walkers_);
    for (auto& t : retirers_) walkers.push_back(std::move(t));
    retirers_.clear();
  }
  for (auto& t : walkers) t.join();
}

CallAnswer Service::CallRemote(const base::Context& ctx, std::string_view method,
                               const Json* args) {
  if (!HasWire()) return Failed(ErrNotConnected);
  return remote_->Forward(ctx, method, args);
}

void Service::AttachRemote(std::shared_ptr<RemoteEndpoint> remote) { remote_ = std::move(remote); }

// Gives the event the next sequence number and puts it into the ring under one lock, so that the
// ring stays in sequence order. Open questions are also kept in pending_, where the ring's limit
// cannot push them out, until they are resolved or their job finishes.
void Service::Emit(ServiceEvent event) {
  std::unique_lock lock(mu_);
  event.sequence = ++sequence_;
  if (event.type == "question" && event.question && !event.question->id.empty()) {
    pending_[event.question->id] = event;
  }
  if (event.type == "questionResolved" && event.question) pending_.erase(event.question->id);
  if (event.type == "finished" || event.type == "nameReviewFinished") {
    // A question whose wait ended with its job's context gets no questionResolved event from
    // AskDecision, so it is dropped here with the job.
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.job == event.job; });
  }
  const bool mirrored = remote_ != nullptr && event.side != "remote";
  // Written straight to text: a paste reports every file it publishes, and building a tree of
  // each event first cost the publishing task a tenth of its time.
  const std::string text = mirrored ? jsonrecord::WriteConventional(event) : std::string();
  events_.push_back(std::move(event));
  while (events_.size() > kEventRing) events_.pop_front();
  // Released before the send, so that a slow wire does not hold up other users of mu_.
  lock.unlock();
  // Events that came from the peer are never sent back.
  if (mirrored) remote_->SendEvent(text);
}

// Returns the events after the given number together with each pending question, however old. With
// `after` 10, events 11 and 12 in the ring and a question pending since 4, the answer holds 4, 11
// and 12. Null means that there is nothing new and no question open.
Json Service::Events(uint64_t after) {
  std::vector<ServiceEvent> out;
  {
    std::lock_guard lock(mu_);
    std::set<uint64_t> taken;
    for (const auto& e : events_) {
      if (e.sequence > after) {
        out.push_back(e);
        taken.insert(e.sequence);
      }
    }
    for (const auto& [id, e] : pending_) {
      if (!taken.contains(e.sequence)) out.push_back(e);
    }
  }
  if (out.empty()) return nullptr;
  std::sort(out.begin(), out.end(),
            [](const ServiceEvent& a, const ServiceEvent& b) { return a.sequence < b.sequence; });
  Json list = Json::array();
  for (const auto& e : out) list.push_back(ToJson(e));
  return list;
}

// Takes an event of the peer into the local ring; text that cannot be read as an event is dropped
// silently. The side is overwritten whatever the peer wrote, and Emit replaces the peer's sequence
// number with a local one.
void Service::AppendRemote(std::string_view raw) {
  auto value = DecodeFirstValue(raw);
  if (!value.has_value()) return;
  auto event = ServiceEventFromJson(*value);
  if (!event.has_value()) return;
  event->side = "remote";
  Emit(std::move(*event));
}

base::Status Service::ReportNativeWarning(std::string_view message) {
  std::string_view text = TrimSpace(message);
  if (text.empty() || text.size() > 1024) return base::Fail("invalid native file warning");
  ServiceEvent event;
  event.type = "nativeWarning";
  event.error = std::string(text);
  Emit(std::move(event));
  return base::Ok();
}

// Blocks the caller until Decide offers an answer, which is returned, or job_ctx ends, which gives
// that context's error.
base::Result<Decision> Service::AskDecision(const base::Context& job_ctx, const std::string& job,
                                            Question question) {
  TW_ASSIGN_OR_RETURN(question.id, NewID());
  auto slot = std::make_shared<DecisionSlot>();
  {
    std::lock_guard lock(mu_);
    // Registered before the event goes out, so that an answer sent right after it finds the slot.
    questions_[question.id] = slot;
  }
  const std::string id = question.id;
  ServiceEvent event;
  event.job = job;
  event.type = "question";
  event.question = std::move(question);
  Emit(std::move(event));
  std::optional<Decision> decision = slot->Wait(job_ctx);
  {
    std::lock_guard lock(mu_);
    questions_.erase(id);
  }
  if (decision.has_value()) return *decision;
  return base::Fail(job_ctx.Err().value_or(base::ErrCanceled));
}

// Hands the answer to the waiting job and then announces that the question is settled. The shared
// pointer keeps the slot alive if the job stops waiting and erases its entry meanwhile; a second
// answer before that is refused by the slot.
CallAnswer Service::Decide(const std::string& question, const Decision& decision) {
  std::shared_ptr<DecisionSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = questions_.find(question);
    if (it == questions_.end()) return Failed(base::Error("question no longer pending"));
    slot = it->second;
  }
  if (!slot->Offer(decision)) return Failed(base::Error("question already answered"));
  ServiceEvent event;
  event.type = "questionResolved";
  event.question = Question{.id = question};
  Emit(std::move(event));
  return Accepted();
}

// Waits for jobs_ to become empty; searches are not counted there and do not delay it. If the jobs
// are gone when ctx ends, the result is still success.
base::Status Service::WaitIdle(const base::Context& ctx) {
  // Under `mu_`, so that an end between the check and the wait is not missed.
  base::Subscription ended = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    jobs_changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  jobs_changed_.wait(lock, [&] { return jobs_.empty() || ctx.Done(); });
  if (jobs_.empty()) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::ErrCanceled));
}

// Tells jobs and searches to stop but does not wait for them to end. The callbacks are gathered
// under mu_ and called after it is released, so that none of them runs with the lock held.
void Service::Close() {
  std::function<void()> before;
  {
    std::lock_guard lock(mu_);
    before = before_close_;
  }
  if (before) before();
  CloseReadOnly();
  std::vector<GuardRelease> releases;
  std::vector<base::CancelFunc> cancels;
  std::vector<std::shared_ptr<SearchJob>> searches;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, cancel] : jobs_) cancels.push_back(cancel);
    for (auto& [id, search] : searches_) searches.push_back(search);
    pending_.clear();
    reviews_.clear();
    review_stored_.clear();
    // Swapped out rather than copied, so that a second Close does not release the guards again.
    releases.swap(guard_releases_);
  }
  // Stop begins here: no job is taken from now on; the destructor waits for the running ones.
  (void)runner_->Stop(std::chrono::nanoseconds(0));
  for (auto& cancel : cancels) cancel();
  for (auto& search : searches) search->Cancel();
  for (auto& release : releases) release();
}

// The caller holds mu_. A review goes once the clock has advanced by 600000000000 since it was
// stored: stored at 5, it is still there at 600000000004 and gone at 600000000005. Without a
// readable clock nothing is removed.
void Service::PurgeReviewsLocked() {
  if (!clock_) return;
  base::Result<int64_t> now = clock_->Now();
  if (!now) return;
  constexpr int64_t kKept = int64_t{600} * 1000000000;
  for (auto it = review_stored_.begin(); it != review_stored_.end();) {
    if (*now - it->second >= kKept) {
      reviews_.erase(it->first);
      it = review_stored_.erase(it);
    } else {
      ++it;
    }
  }
}

// Purges first, so that old reviews nobody took do not pile up.
void Service::StoreReview(const std::string& job, Json result) {
  std::lock_guard lock(mu_);
  PurgeReviewsLocked();
  reviews_[job] = std::move(result);
  base::Result<int64_t> now = clock_ ? clock_->Now() : base::Result<int64_t>(0);
  review_stored_[job] = now ? *now : 0;
}

// Reserves one of the kMaxJobs places and returns the job's id with its own context under ctx_;
// `full` is the caller's error for when no place is left. The place stays taken until LeaveJob, so
// a successful call has to be followed by RunJob or LeaveJob.
base::Result<std::pair<std::string, base::Context>> Service::EnterJob(const base::Error& full) {
  if (runner_->Stopping()) return base::Fail(base::ErrStopping);
  TW_ASSIGN_OR_RETURN(std::string id, NewID());
  auto [job_ctx, cancel] = base::Context::WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    if (jobs_.size() < kMaxJobs) {
      jobs_[id] = cancel;
      return std::make_pair(id, job_ctx);
    }
  }
  cancel();
  return base::Fail(full);
}

// Frees the job's place on both ways out: after the work returns, or at once if the runner does
// not take the job.
base::Status Service::RunJob(const std::string& job, const base::Context& job_ctx,
                             base::JobRunner::Work work) {
  base::Status started =
      runner_->Start(job_ctx, [this, job, work = std::move(work)](const base::Context& ctx) {
        work(ctx);
        LeaveJob(job);
      });
  if (!started) LeaveJob(job);
  return started;
}

// A job that has already left is ignored. Otherwise its entry goes, WaitIdle is woken, and its
// context is ended after the lock is released.
void Service::LeaveJob(const std::string& job) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job);
    if (it == jobs_.end()) return;
    cancel = std::move(it->second);
    jobs_.erase(it);
    jobs_changed_.notify_all();
  }
  cancel();
}

// Without a home directory the record is still sent along with the error, with `home` empty. A
// client that passes the sequence on to Events gets only later events and the pending questions.
CallAnswer Service::Info() {
  auto home = HomeDir();
  uint64_t sequence;
  {
    std::lock_guard lock(mu_);
    sequence = sequence_;
  }
  Json out = ToJson(fileapi::Info{.os = "linux",
                                  .home = home.value_or(""),
                                  .event_sequence = sequence,
                                  .trash_available = true,
                                  .wormhole_available = true,
                                  .remote_available = HasWire(),
                                  .rules = LocalNameRules()});
  if (!home.has_value()) return Failed(home.error(), std::move(out));
  return CallAnswer{std::move(out), std::nullopt};
}

std::shared_ptr<SearchJob> Service::FindSearch(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = searches_.find(id);
  return it == searches_.end() ? nullptr : it->second;
}

CallAnswer Service::StartSearch(const std::string& root_arg, const std::string& query,
                                bool include_hidden) {
  auto req = CheckSearchStart(root_arg, query);
  if (!req.has_value()) return Failed(req.error());
  auto root = LstatAt(AT_FDCWD, req->root, req->root);
  if (!root.has_value()) return Failed(root.error());
  if (!root->directory || root->link)
    return Failed(base::Error("search root must be a real directory"));
  auto id = NewID();
  if (!id.has_value()) return Failed(id.error());
  // A child of ctx_, so the walk ends with the service even if Close gathered the searches before
  // this one was added.
  auto [search_ctx, cancel] = base::Context::WithCancel(ctx_);
  auto search =
      std::make_shared<SearchJob>(search_ctx, cancel, req->root, req->query, include_hidden);
  {
    std::lock_guard lock(mu_);
    // With four searches held, the oldest that no longer runs makes room. If searches 1 and 3 run
    // and 2 and 4 are finished, 2 goes; if all four run, none goes and the new one is refused.
    if (searches_.size() >= kMaxSearches) {
      auto oldest = searches_.end();
      for (auto it = searches_.begin(); it != searches_.end(); ++it) {
        if (it->second->Running()) continue;
        if (oldest == searches_.end() || it->second->made() < oldest->second->made()) {
          oldest = it;
        }
      }
      if (oldest != searches_.end()) searches_.erase(oldest);
    }
    if (searches_.size() >= kMaxSearches) {
      cancel();
      return Failed(base::Error("too many active searches"));
    }
    searches_[*id] = search;
    // The thread shares ownership of the search, because a cancelled one may be dropped from
    // searches_ while its walk is still winding down. The thread object stays in walkers_ until
    // the destructor joins it.
    walkers_.emplace_back([search] { search->Walk(); });
  }
  return CallAnswer{ToJson(JobStarted{*id}), std::nullopt};
}

CallAnswer Service::Call(const base::Context& ctx, std::string_view method, const Json* args) {
  return methods_.Call(ctx, method, args, ErrUnknownMethod);
}

// An empty directory means the home directory, and kDrivesPath lists the volumes instead; other
// paths must begin with a slash.
CallAnswer Service::List(const std::string& directory) {
  if (directory == kDrivesPath) {
    auto volumes = BrowserVolumes();
    if (!volumes.has_value()) return Failed(volumes.error());
    return CallAnswer{std::move(*volumes), std::nullopt};
  }
  std::string path = directory;
  if (path.empty()) {
    auto home = HomeDir();
    if (!home.has_value()) return Failed(home.error());
    path = *home;
  }
  if (path.front() != '/') return Failed(base::Error("directory must be absolute"));
  auto listing = ListDirectory(path, path);
  if (!listing.has_value()) return Failed(listing.error());
  return CallAnswer{std::move(*listing), std::nullopt};
}

// Only asks the job to stop. Its entry stays in jobs_, so the job counts as active until its work
// returns and LeaveJob removes it.
CallAnswer Service::CancelJob(const std::string& job) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job);
    if (it != jobs_.end()) cancel = it->second;
  }
  if (!cancel) return Failed(base::Error("transfer no longer active"));
  cancel();
  return Accepted();
}

// Gives a stored review out once and forgets it. While the job runs without a result the answer is
// ready false; once the job has left and no review is held, because it was taken, expired or never
// stored, it is an error.
CallAnswer Service::TakeNameReview(const std::string& job) {
  std::lock_guard lock(mu_);
  PurgeReviewsLocked();
  if (auto it = reviews_.find(job); it != reviews_.end()) {
    Json result = std::move(it->second);
    reviews_.erase(it);
    review_stored_.erase(job);
    return CallAnswer{std::move(result), std::nullopt};
  }
  if (jobs_.contains(job)) return CallAnswer{ToJson(ReadyResult{}), std::nullopt};
  return Failed(base::Error("name review no longer active"));
}

void Service::AddMethods() {
  MethodTable& m = methods_;
  m.AddFamily("readOnly",
              [this](const base::Context& ctx, std::string_view method, const Json* args) {
                return CallReadOnly(ctx, method, ReadOnlyArgsFromTree(args));
              });
  // The write calls keep their own reader, which takes the text whole.
  m.AddFamily("write", [this](const base::Context& ctx, std::string_view method, const Json* args) {
    return CallWrite(ctx, method, args == nullptr ? std::string() : EncodeJson(*args));
  });
  auto wormhole = [this](const base::Context& ctx, std::string_view method, const Json* args) {
    // Checked at each call, so wormhole_ may be set after the table is built; until then these
    // names count as unknown.
    if (wormhole_) return wormhole_(ctx, method, args);
    return Failed(ErrUnknownMethod);
  };
  m.Add("wormholeSend", wormhole);
  m.Add("wormholeReceive", wormhole);
  // The transfer's methods read their arguments on the wire's side.
  auto remote = [this](const base::Context& ctx, std::string_view method, const Json* args) {
    if (!HasWire()) return Failed(ErrNotConnected);
    return remote_->Call(ctx, method, args);
  };
  for (const char* method : {"paste", "offers", "select", "manifest", "reviewNames"}) {
    m.Add(method, remote);
  }
  m.Add("info", WithArgs<NoArgs>(kInvalidArgs, [this](auto&, const NoArgs&) { return Info(); }));
  m.Add("list",
        WithArgs<fileapi::ListArgs>(kInvalidArgs, [this](auto&, const fileapi::ListArgs& a) {
          return List(a.path.value_or(""));
        }));
  m.Add("trash", WithArgs<TrashArgs>(kInvalidArgs, [this](auto& ctx, const TrashArgs& a) {
          TrashReport report = TrashPaths(ctx, a.paths, a.confirmed, trash_);
          // The report goes out even with an error, so the caller gets it beside the failure.
          return CallAnswer{ToJson(report), report.error};
        }));
  m.Add("cancel", WithArgs<JobArgs>(kInvalidArgs,
                                    [this](auto&, const JobArgs& a) { return CancelJob(a.job); }));
  m.Add("decision", WithArgs<DecisionArgs>(kInvalidArgs, [this](auto&, const DecisionArgs& a) {
          return Decide(a.question, a.decision);
        }));
  m.Add("searchStart",
        WithArgs<SearchStartArgs>(kInvalidArgs, [this](auto&, const SearchStartArgs& a) {
          return StartSearch(a.path, a.query, a.include_hidden);
        }));
  m.Add("searchPoll",
        WithArgs<SearchPollArgs>(kInvalidArgs, [this](auto&, const SearchPollArgs& a) {
          // Refused here because Poll would take a negative limit as 100.
          if (a.offset < 0 || a.limit < 0) {
            return Failed(base::Error("invalid search offset or limit"));
          }
          auto search = FindSearch(a.job);
          if (search == nullptr) return Failed(base::Error("search no longer available"));
          auto page = search->Poll(a.offset, a.limit);
          if (!page.has_value()) return Failed(page.error());
          return CallAnswer{std::move(*page), std::nullopt};
        }));
  m.Add("searchCancel", WithArgs<JobArgs>(kInvalidArgs, [this](auto&, const JobArgs& a) {
          auto search = FindSearch(a.job);
          if (search == nullptr) return Failed(base::Error("search no longer available"));
          // The search stays in searches_, so the hits found so far can still be polled.
          search->Cancel();
          return Accepted();
        }));
  m.Add("takeNameReview", WithArgs<JobArgs>(kInvalidArgs, [this](auto&, const JobArgs& a) {
          return TakeNameReview(a.job);
        }));
  m.Add("questionPending",
        WithArgs<QuestionArgs>(kInvalidArgs, [this](auto&, const QuestionArgs& a) {
          std::lock_guard lock(mu_);
          // Looks in questions_, not pending_: a question counts as pending until AskDecision
          // stops waiting and erases it, which may be shortly after its answer.
          return CallAnswer{ToJson(PendingResult{questions_.contains(a.question)}), std::nullopt};
        }));
}

}  // namespace fileservice
