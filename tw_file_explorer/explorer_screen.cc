/*
 * Drives a two-pane file explorer whose local and remote panes share one file service client.
 * connect() makes the client and loads the panes; a timer then runs poll(), which turns service
 * events into transfer rows, questions and warnings and moves searches and the mount state on.
 * Commands are coroutines that send a request and put the answer into a pane, a row or the error
 * banner. State can change at a co_await, so shown_, api_ or a run number is often compared again
 * afterwards. start() comes first, prepareClose() decides whether the window may close, and
 * tearDown() ends the work.
 */
#include "tw_file_explorer/explorer_screen.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/context.h"
#include "stream-tools/internal/fileapi/calls.h"
#include "stream-tools/internal/fileapi/entry.h"
#include "stream-tools/internal/fileapi/info.h"
#include "stream-tools/internal/fileapi/mounts.h"
#include "stream-tools/internal/fileapi/transfer.h"
#include "streaming-worker/continuous/async_sleep.h"
#include "tw_file_explorer/path_helpers.h"
#include "tw_file_explorer/platform_label.h"

namespace tw_file_explorer {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A tick that finds the previous pass still running does nothing, so a slow service is asked less
// often, not in parallel.
constexpr auto kPollEvery = std::chrono::milliseconds(400);
constexpr auto kRetryEvery = std::chrono::seconds(2);
// Counted from the last change of the search text, because a further change cancels the timer and
// starts a new one.
constexpr auto kSearchDelay = std::chrono::milliseconds(400);
constexpr auto kOfferWait = std::chrono::milliseconds(100);
// With kOfferWait this gives a selection about 30 x 100 ms = 3 s, plus the time of the calls, to
// appear at the target.
constexpr int kOfferAttempts = 30;
constexpr int64_t kSearchPage = 100;
constexpr size_t kTrashListed = 6;

// The arguments of "decision": the decision as the dialog gave it, or a cancel when it gave none.
struct DecisionAnswer {
  std::string question;
  jsonrecord::Raw decision;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("question", &DecisionAnswer::question),
      jsonrecord::Member("decision", &DecisionAnswer::decision),
  };
};

// The arguments of "searchStart".
struct SearchStartArgs {
  std::string path, query;
  bool include_hidden = false, include_system = false;
  // The quoted names are the JSON keys of the request. They are separate from the field names, so
  // renaming a field leaves the request as it is.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &SearchStartArgs::path),
      jsonrecord::Member("query", &SearchStartArgs::query),
      jsonrecord::Member("includeHidden", &SearchStartArgs::include_hidden),
      jsonrecord::Member("includeSystem", &SearchStartArgs::include_system),
  };
};

// An event's text member, absent when the event left it out.
std::optional<std::string> Given(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The wake-up of a coroutine that waits for one of several things.
struct Race {
  // The timer serves as an event: it expires at the largest time point, so in practice a wait on
  // it ends through cancel().
  explicit Race(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  // The flags are plain bools without a lock, so the operation and its time limit must run on the
  // same thread or strand.
  bool done = false;
  bool timedOut = false;
  // The flag is set as well as the timer cancelled because cancel() wakes just the waits already
  // begun; a later waiter has to find done.
  void finish() {
    done = true;
    wake.cancel();
  }
};

// Runs the operation as a coroutine of its own for WithLimit(). The shared pointers are held by
// value, so race and out outlive a caller that has given up, and a late value finds timedOut set
// and is not stored.
template <typename T>
asio::awaitable<void> RunInto(std::shared_ptr<Race> race, std::shared_ptr<std::optional<T>> out,
                              asio::awaitable<T> op) {
  T value = co_await std::move(op);
  if (!race->timedOut) {
    *out = std::move(value);
    race->finish();
  }
}

// Runs `op` and gives its value, or nothing when `limit` passes first; the operation then goes
// on and its late value is dropped.
template <typename T>
asio::awaitable<std::optional<T>> WithLimit(Timers& timers, std::chrono::nanoseconds limit,
                                            asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  auto out = std::make_shared<std::optional<T>>();
  // Detached, so the operation is not tied to the waiting coroutine. Whatever op refers to must
  // live until op ends, not just until WithLimit() returns.
  asio::co_spawn(executor, RunInto<T>(race, out, std::move(op)), asio::detached);
  auto timer = timers.start(limit, [race] {
    // The value and the limit can come close together. The first to set done wins, so a value
    // already stored is not turned into a timeout.
    if (race->done) return;
    race->timedOut = true;
    race->finish();
  });
  // The operation may have ended already, and then no cancel is left to wait for. as_tuple hands
  // back the error code of the cancelled wait as a value, where plain use_awaitable would throw
  // it.
  if (!race->done) co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  timer->cancel();
  // An empty result means the limit passed. For poll() the value is itself a status, so empty is a
  // timeout and a status with an error is a pass that failed in time.
  co_return std::move(*out);
}

}  // namespace

// A mount change under way; `done` is cancelled when it ends, which wakes its waiters.
struct ExplorerScreenState::MountOperation {
  explicit MountOperation(const asio::any_io_executor& executor)
      : done(executor, asio::steady_timer::time_point::max()) {}
  // Has to be false before done is cancelled. mountEnds() reads it before it waits, since a wait
  // begun after the cancel would not be woken.
  bool running = true;
  asio::steady_timer done;
};

// The screen has to be owned by a shared_ptr before start() is called, because spawn() uses
// shared_from_this().
std::shared_ptr<ExplorerScreenState> ExplorerScreenState::create(
    std::optional<std::string> configPath, Dependencies deps) {
  return std::shared_ptr<ExplorerScreenState>(
      new ExplorerScreenState(std::move(configPath), std::move(deps)));
}

ExplorerScreenState::ExplorerScreenState(std::optional<std::string> configPath, Dependencies deps)
    : configPath_(std::move(configPath)), deps_(std::move(deps)) {
  // The file client falls back to the screen's timers, so both run on the same source unless the
  // caller chose another one.
  if (deps_.fileApi.timers == nullptr) deps_.fileApi.timers = deps_.timers;
}

ExplorerScreenState::~ExplorerScreenState() = default;

// Starts work without waiting for it. guarded() holds a shared_ptr to the screen until work ends,
// so a member coroutine may use this and references to the screen's own panes across a co_await
// even after the owner has let go.
void ExplorerScreenState::spawn(asio::awaitable<void> work) {
  asio::co_spawn(deps_.executor, guarded(shared_from_this(), std::move(work)), asio::detached);
}

asio::awaitable<void> ExplorerScreenState::guarded(std::shared_ptr<ExplorerScreenState> self,
                                                   asio::awaitable<void> work) {
  std::optional<std::string> fault;
  try {
    co_await std::move(work);
  } catch (const std::exception& e) {
    // An answer that slipped past the checks ends only this command, in the banner.
    fault = e.what();
  }
  if (fault) self->toBanner(base::Error("unexpected file service answer: " + *fault, ErrType));
}

// Does nothing once tearDown() has run, so a command that ends late may call it without a check of
// its own.
void ExplorerScreenState::redraw() {
  if (shown_ && deps_.host != nullptr) deps_.host->redraw();
}

// There is one banner slot: a new error replaces the previous one.
void ExplorerScreenState::toBanner(const base::Error& err) {
  if (!shown_) return;
  errorText_ = err.Message();
  redraw();
}

// Lists rows in the order their jobs were first seen. transferOrder_ and transfers_ must hold the
// same ids, because at() throws for an id without a row.
std::vector<TransferRow> ExplorerScreenState::transfers() const {
  std::vector<TransferRow> out;
  for (const auto& id : transferOrder_) out.push_back(transfers_.at(id));
  return out;
}

// Finds the row of a job or adds it to both containers. The event feed and the answer to a command
// can each be the first to name a job, and through here they meet in the same row.
TransferRow& ExplorerScreenState::row(const std::string& job) {
  auto it = transfers_.find(job);
  if (it == transfers_.end()) {
    transferOrder_.push_back(job);
    it = transfers_.emplace(job, TransferRow{.job = job}).first;
  }
  return it->second;
}

std::string ExplorerScreenState::connectedStatus() const {
  return "Verbunden · " + platformLabel(remoteModel_.os) + " ↔ " + platformLabel(localModel_.os);
}

void ExplorerScreenState::start() {
  // Set before connect() is spawned, which returns at once while the screen is not shown.
  shown_ = true;
  if (deps_.host != nullptr) deps_.host->setLifecycleHandlerInstalled(true);
  spawn(connect());
}

void ExplorerScreenState::armPoll() {
  std::weak_ptr<ExplorerScreenState> weak = weak_from_this();
  // Each tick arms the next one before it spawns the poll, so the ticks go on however long a pass
  // takes. The weak pointer lets the screen be destroyed while a tick is pending.
  pollTimer_ = deps_.timers->start(kPollEvery, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->armPoll();
    self->spawn(self->poll());
  });
}

void ExplorerScreenState::scheduleConnect() {
  // Cancelling the earlier timer keeps at most one retry pending. A retry that comes when the
  // connection already stands is turned away by the first line of connect().
  if (reconnectTimer_) reconnectTimer_->cancel();
  std::weak_ptr<ExplorerScreenState> weak = weak_from_this();
  reconnectTimer_ = deps_.timers->start(kRetryEvery, [weak] {
    if (auto self = weak.lock()) self->spawn(self->connect());
  });
}

void ExplorerScreenState::scheduleRemoteReconnect() {
  if (remoteReconnectTimer_) remoteReconnectTimer_->cancel();
  std::weak_ptr<ExplorerScreenState> weak = weak_from_this();
  remoteReconnectTimer_ = deps_.timers->start(kRetryEvery, [weak] {
    if (auto self = weak.lock()) self->spawn(self->reconnectRemote());
  });
}

// Makes the client, then loads the local pane and, if there is one, the remote pane. A local
// failure ends the attempt and plans another; a remote failure leaves the local pane usable and
// starts a separate retry. connecting_ keeps a second attempt out and has to be cleared on each
// way out, or later attempts would stop at this guard.
asio::awaitable<void> ExplorerScreenState::connect() {
  if (connecting_ || connected_ || !shown_) co_return;
  connecting_ = true;
  if (reconnectTimer_) reconnectTimer_->cancel();
  if (warnings_.empty() && deps_.host != nullptr) deps_.host->setWarningAttention(false);
  statusText_ = kConnecting;
  errorText_.reset();
  redraw();

  // Takes back a half-built connection: api_ becomes null again, so commands refuse, and the next
  // attempt is planned if the screen is still shown.
  auto failed = [this](const base::Error& err) {
    if (api_) api_->close();
    api_.reset();
    if (shown_) {
      errorText_ = err.Message();
      statusText_ = kNotConnected;
      redraw();
      scheduleConnect();
    }
  };
  auto made = co_await HttpFileApi::fromConfig(configPath_, deps_.fileApi);
  if (!made) {
    failed(made.error());
    connecting_ = false;
    co_return;
  }
  // The screen was torn down while the client was being made. tearDown() could not reach this
  // client, as api_ did not hold it yet, so it is closed here.
  if (!shown_) {
    (*made)->close();
    connecting_ = false;
    co_return;
  }
  api_ = *made;
  // The local side goes first because its info sets remoteAvailable_, which decides whether the
  // remote side is asked at all.
  auto local = co_await initialize(localModel_);
  if (!local) {
    failed(local.error());
    connecting_ = false;
    co_return;
  }
  if (remoteAvailable_) {
    auto remote = co_await initialize(remoteModel_);
    if (remote) {
      remoteConnected_ = true;
    } else {
      remoteConnected_ = false;
      if (shown_) scheduleRemoteReconnect();
    }
  }
  // No close is needed here: api_ was already set, so tearDown() has closed the client or handed
  // it to mountEnds().
  if (!shown_) {
    connecting_ = false;
    co_return;
  }
  // Set after the panes are loaded. Commands such as navigate() and changeSearch() refuse until
  // then.
  connected_ = true;
  statusText_ = remoteConnected_
                    ? connectedStatus()
                    : "Lokal · " + platformLabel(localModel_.os) + " · keine Remote-Verbindung";
  errorText_.reset();
  redraw();
  armPoll();
  if (deps_.ownerPipe != nullptr) deps_.ownerPipe->ready();
  connecting_ = false;
}

// Asks one side for its info and then for the listing of its home folder. A failure on the way can
// leave the info fields changed, but the listing is loaded as the last step.
asio::awaitable<base::Status> ExplorerScreenState::initialize(PaneModel& model) {
  auto api = api_;
  if (!api) co_return base::Fail(FileServiceException(std::string(kNotConnected)));
  auto info = co_await api->call(model.side, "info", jsonrecord::Raw{});
  if (!info) co_return base::Fail(info.error());
  const fileapi::Info about = recordOf<fileapi::Info>(*info);
  if (!about.os || !about.home) {
    co_return base::Fail(base::Error("file service info lacks os or home", ErrType));
  }
  model.os = *about.os;
  model.home = *about.home;
  model.browserRoot = about.browser_root;
  model.trashAvailable = about.trash_available;
  if (model.side == "local") {
    // The warning cursor is placed once, at the newest event already there, so that older warnings
    // are not shown. Without a sequence in the info it is worked out from the events: 3, 9 and 7
    // give 9, and no events give 0. A reconnect keeps the cursor.
    if (!cursorInitialised_) {
      if (about.event_sequence) {
        warningCursor_ = static_cast<int64_t>(*about.event_sequence);
      } else {
        auto records = co_await api->events(0);
        if (!records) co_return base::Fail(records.error());
        uint64_t highest = 0;
        for (const auto& r : *records) highest = std::max(highest, r.sequence);
        warningCursor_ = static_cast<int64_t>(highest);
      }
      cursorInitialised_ = true;
    }
    localWormholeAvailable_ = about.wormhole_available;
    sourceSharesSupported_ = about.source_shares_supported.value_or(false);
    // A service that says nothing about a remote side is taken to have one, while silence about
    // source shares or native mounts is taken as no support.
    remoteAvailable_ = about.remote_available.value_or(true);
    std::string lower = model.os;
    // The parameter is unsigned char because tolower() is undefined for a negative char. The
    // lowered copy is just for the comparison; model.os keeps its spelling.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    nativeMountAvailable_ = about.native_mount_supported.value_or(false) &&
                            (lower == "darwin" || lower == "macos" || lower == "linux");
  } else {
    remoteWormholeAvailable_ = about.wormhole_available;
  }
  // Built before the co_await: GCC 12 rejects a braced list as an argument inside one.
  jsonrecord::Raw args = jsonOf(fileapi::ListArgs{.path = model.home});
  auto listing = co_await api->call(model.side, "list", std::move(args));
  if (!listing) co_return base::Fail(listing.error());
  model.load(recordOf<fileapi::Listing>(*listing));
  co_return base::Ok();
}

asio::awaitable<void> ExplorerScreenState::reconnectRemote() {
  // A retry timer can fire after the connection it was meant for has gone or the remote side is
  // back; such a call ends here.
  if (!shown_ || !api_ || !connected_ || remoteConnected_ || !remoteAvailable_) co_return;
  auto remote = co_await initialize(remoteModel_);
  if (!shown_) co_return;
  if (remote) {
    remoteConnected_ = true;
    statusText_ = connectedStatus();
    redraw();
  } else {
    // A failed retry shows no error and plans the next one, while the local pane stays in use.
    scheduleRemoteReconnect();
  }
}

// Runs one pass under a time limit and sorts its outcome: no outcome or a lost service ends the
// connection, another error goes to the banner and the next tick carries on. polling_ keeps passes
// from overlapping.
asio::awaitable<void> ExplorerScreenState::poll() {
  if (polling_ || !api_) co_return;
  polling_ = true;
  auto api = api_;
  // A service that never answers must not keep the poll set for good: past the limit it is
  // lost like one that refused the connection.
  auto outcome = co_await WithLimit<base::Status>(*deps_.timers, kPollLimit, pollPass());
  if (!outcome) {
    // The client can have been replaced during the wait, and a verdict on the old one must not
    // take down the new one.
    if (api_ == api) serviceLost();
  } else if (!*outcome) {
    if (isServiceLost(outcome->error())) {
      if (api_ == api) serviceLost();
    } else if (shown_) {
      errorText_ = outcome->error().Message();
      redraw();
    }
  }
  polling_ = false;
}

// Applies new events in order, refreshes the panes whose jobs finished, fetches the next search
// results and checks that the mount is still there. Where api_ no longer equals the client the
// pass began with, it stops quietly, because answers of a lost service must not change the state
// of the next one.
asio::awaitable<base::Status> ExplorerScreenState::pollPass() {
  auto api = api_;
  // Past the limit poll() returns, and the hold that guarded() had on the screen goes with it.
  // This pointer keeps the screen alive while the pass runs on.
  auto self = shared_from_this();
  auto records = co_await api->events(eventCursor_);
  if (!records) co_return base::Fail(records.error());
  if (api_ != api) co_return base::Ok();
  std::set<std::string> finished;
  for (const fileapi::ServiceEvent& record : *records) {
    const auto sequence = static_cast<int64_t>(record.sequence);
    // Moved before the record is handled, so a malformed record that ends the pass does not hold
    // the cursor back. The maximum keeps it from going backwards: sequences 7 and then 5 leave it
    // at 7.
    eventCursor_ = std::max(eventCursor_, sequence);
    const std::string& job = record.job;
    // Whatever is not "remote" counts as local, so side holds one of the two names used for the
    // panes.
    const std::string side = record.side == "remote" ? "remote" : "local";
    const std::string& type = record.type;
    if (record.transport == "wormhole") {
      TransferRow& r = row(job);
      r.side = side;
      r.transport = "wormhole";
      r.direction = Given(record.direction);
    }
    if (type == "wormholeCode" || type == "wormholeVerifier") {
      TransferRow& r = row(job);
      // An event may bring just one of the two values, so an empty one must not wipe what an
      // earlier event gave.
      if (!record.code.empty()) r.code = record.code;
      if (!record.verifier.empty()) r.verifier = record.verifier;
    }
    if (type == "progress") {
      TransferRow& r = row(job);
      if (record.progress) {
        const fileapi::Progress& p = *record.progress;
        // Name and state keep their earlier value when the record leaves them out; the counters
        // below are overwritten by each progress record.
        if (!p.name.empty()) r.name = p.name;
        if (!p.state.empty()) r.state = p.state;
        r.bytes = p.bytes;
        r.total = p.total;
        r.speed = p.speed;
      }
      r.side = side;
    }
    if (type == "question") {
      if (!record.question) {
        co_return base::Fail(base::Error("question event without a question", ErrType));
      }
      if (record.question->id.empty()) {
        co_return base::Fail(base::Error("question without an id", ErrType));
      }
      // insert() reports true just for a new id, so a question that is read again is not queued
      // twice, even after it has been answered.
      if (seenQuestions_.insert(record.question->id).second) {
        questions_.push_back(AskedQuestion{.side = side, .job = job, .question = *record.question});
      }
    }
    if (type == "finished") {
      // The job has ended, so its waiting questions have nothing left to decide. A question
      // already open in a dialog has left the queue and is not touched.
      std::erase_if(questions_, [&](const AskedQuestion& q) { return q.job == job; });
      TransferRow& r = row(job);
      r.side = side;
      // The error text alone decides between failed and completed; there is no separate flag.
      const bool failed = !record.error.empty();
      r.state = failed ? "failed" : "completed";
      r.error = Given(record.error);
      r.report = record.report;
      // A set of sides, so ten jobs finished on one side in the same batch cost one refresh.
      finished.insert(side);
    }
    // Warnings have a cursor of their own because serviceLost() sets eventCursor_ back to 0.
    // Events read again then have a sequence at or below warningCursor_ and do not warn a second
    // time.
    if (type == "nativeWarning" && !record.error.empty() && sequence > warningCursor_) {
      warnings_.push_back(record.error);
      warningCursor_ = sequence;
      if (deps_.host != nullptr) deps_.host->setWarningAttention(true);
    }
  }
  const bool local = finished.contains("local"), remote = finished.contains("remote");
  if (local && remote) {
    // This && comes from awaitable_operators: it runs both refreshes at the same time and goes on
    // when both are done.
    co_await (refresh(localModel_) && refresh(remoteModel_));
  } else if (local) {
    co_await refresh(localModel_);
  } else if (remote) {
    co_await refresh(remoteModel_);
  }
  if (api_ != api) co_return base::Ok();
  if (remoteConnected_) {
    co_await (pollSearch(localModel_) && pollSearch(remoteModel_));
  } else {
    co_await pollSearch(localModel_);
  }
  if (api_ != api) co_return base::Ok();
  if (mountId_ && !mountBusy_) {
    auto status = co_await api->call("local", "webdavNativeStatus", jsonrecord::Raw{});
    if (!status) co_return base::Fail(status.error());
    bool present = false;
    for (const fileapi::nativeMountState& m :
         recordOf<fileapi::NativeStatusResult>(*status).mounts) {
      // A mount that is starting or stopping still counts as present, so it is not forgotten
      // half-way through a change.
      if (m.id == *mountId_ &&
          (m.state == "mounted" || m.state == "starting" || m.state == "stopping")) {
        present = true;
      }
    }
    if (!present && mountId_ && !mountBusy_) {
      mountId_.reset();
      mountMode_ = WebDAVMountMode::readOnly;
    }
  }
  redraw();
  // Spawned instead of awaited: a dialog may stay open for as long as the user likes, and waiting
  // for it here would run the pass into its limit and look like a lost service.
  if (shown_) spawn(showNextQuestion());
  co_return base::Ok();
}

// Puts the screen back to the unconnected state and plans a new connect(). Finished transfers,
// warnings and the mount id are kept.
void ExplorerScreenState::serviceLost() {
  if (pollTimer_) pollTimer_->cancel();
  // api_ is emptied before the searches are reset, so that resetSearch() sends no cancel requests
  // to a service that is gone.
  auto old = std::exchange(api_, nullptr);
  if (old) old->close();
  resetSearch(localModel_);
  resetSearch(remoteModel_);
  connected_ = false;
  // The next connection reads the events from the start, so the known questions are dropped with
  // the cursor; otherwise their ids would keep them from being asked again.
  eventCursor_ = 0;
  questions_.clear();
  seenQuestions_.clear();
  for (auto& [id, record] : transfers_) {
    // Rows still open are closed here, as the finished event that would have done it can no longer
    // be counted on.
    if (record.state != "completed" && record.state != "failed") {
      record.state = "failed";
      record.error = std::string(kJobConnectionLost);
    }
  }
  if (shown_) {
    statusText_ = kNotConnected;
    errorText_ = std::string(kConnectionLost);
    redraw();
    scheduleConnect();
  }
}

asio::awaitable<void> ExplorerScreenState::showNextQuestion() {
  // Each successful pass spawns this coroutine. questionOpen_ lets one of them work while the
  // others end at this condition, and the source share dialog holds the same flag to keep
  // questions away.
  while (!questionOpen_ && !questions_.empty() && shown_) {
    questionOpen_ = true;
    // Copied and taken off the queue before the first wait, because a poll can add or remove
    // questions while the dialog is open.
    AskedQuestion record = questions_.front();
    questions_.erase(questions_.begin());
    auto api = api_;
    if (!api) {
      questionOpen_ = false;
      co_return;
    }
    jsonrecord::Raw args = jsonOf(fileapi::QuestionArgs{record.question.id});
    auto pending = co_await api->call(record.side, "questionPending", std::move(args));
    if (!pending) {
      questionOpen_ = false;
      toBanner(pending.error());
      co_return;
    }
    // The question may have been settled since its event was written. Asking first avoids a dialog
    // without effect, and the loop goes on to the next question.
    if (!recordOf<fileapi::PendingResult>(*pending).pending) {
      questionOpen_ = false;
      continue;
    }
    if (!shown_) {
      questionOpen_ = false;
      co_return;
    }
    std::optional<jsonrecord::Raw> decision = co_await deps_.dialogs->decision(record);
    const DecisionAnswer answer{
        .question = record.question.id,
        .decision = decision ? std::move(*decision) : jsonrecord::Raw{R"({"action":"cancel"})"}};
    // Reads api_ again instead of the copy made before the dialog, which may have outlasted the
    // connection. With no client the decision is dropped.
    if (api_) {
      auto sent = co_await api_->call(record.side, "decision", jsonOf(answer));
      if (!sent) toBanner(sent.error());
    }
    questionOpen_ = false;
  }
}

// Tells whether the window may close, and ejects a mounted drive first. If the eject is not
// confirmed the answer is false, with the reason in the banner and closing_ cleared so that the
// user can try again.
asio::awaitable<bool> ExplorerScreenState::prepareClose() {
  if (!shown_) co_return false;
  if (closeConfirmed_) co_return true;
  if (closing_) co_return false;
  if (mountBusy_ || sourceShareDialogOpen_) {
    errorText_ =
        "Eine Einbindung oder lokale Freigabe ist noch offen. Bitte den Vorgang beziehungsweise "
        "den Dialog beenden und danach erneut schließen.";
    redraw();
    co_return false;
  }
  closing_ = true;
  redraw();
  if (mountId_) {
    auto fail = [this](std::string message) {
      errorText_ = std::move(message);
      closing_ = false;
      redraw();
    };
    if (!api_) {
      fail(
          "Der Dateidienst ist nicht erreichbar. Das Laufwerk wurde nicht bestätigt ausgeworfen; "
          "das Fenster bleibt offen.");
      co_return false;
    }
    jsonrecord::Raw args = jsonOf(fileapi::GatewayIdArgs{*mountId_});
    // The limit bounds the wait, not the eject itself, which goes on after a timeout. mountId_
    // stays set, so the next attempt asks again unless a poll has found the mount gone by then. An
    // empty answer, a failed call and an answer without unmounted are told apart below.
    auto answer = co_await WithLimit<base::Result<jsonrecord::Raw>>(
        *deps_.timers, kCloseEjectLimit, api_->call("local", "webdavNativeUnmount", args));
    if (!answer) {
      fail(
          "Auswerfen ist noch nicht bestätigt. Das Fenster bleibt offen; warte auf den Abschluss "
          "und versuche es erneut.");
      co_return false;
    }
    if (!*answer) {
      fail(answer->error().Message());
      co_return false;
    }
    if (!recordOf<fileapi::UnmountedResult>(**answer).unmounted) {
      fail(
          "Auswerfen wurde nicht bestätigt. Das Fenster bleibt offen. Schließe Dateien auf dem "
          "Laufwerk und versuche es erneut.");
      co_return false;
    }
    mountId_.reset();
    mountMode_ = WebDAVMountMode::readOnly;
  }
  // From here on later calls answer true at once, and mount changes and the source share dialog
  // are refused, so nothing new is opened between the answer and the close.
  closeConfirmed_ = true;
  closing_ = false;
  redraw();
  co_return true;
}

asio::awaitable<void> ExplorerScreenState::mountEnds(std::shared_ptr<HttpFileApi> api) {
  auto self = shared_from_this();
  // The mount change under way finishes first; then a mount that is still there is ejected
  // before the client (and a private service with it) goes.
  if (auto operation = mountOperation_; operation && operation->running) {
    co_await operation->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Read after the wait above, because the change that was under way may have set or cleared it.
  if (mountId_) {
    jsonrecord::Raw args = jsonOf(fileapi::GatewayIdArgs{*mountId_});
    // The result is dropped: the screen is already hidden, and the client is closed either way.
    auto ignored = co_await api->call("local", "webdavNativeUnmount", std::move(args));
    (void)ignored;
  }
  api->close();
}

void ExplorerScreenState::tearDown() {
  if (!shown_) return;
  // Cleared first, so that commands which resume later find a hidden screen and stop, and redraw()
  // no longer reaches the host.
  shown_ = false;
  if (deps_.host != nullptr) deps_.host->setLifecycleHandlerInstalled(false);
  if (deps_.ownerPipe != nullptr) deps_.ownerPipe->close();
  if (deps_.host != nullptr) deps_.host->setWarningAttention(false);
  for (auto* timer : {&pollTimer_, &reconnectTimer_, &remoteReconnectTimer_}) {
    if (*timer) (*timer)->cancel();
  }
  for (auto& [side, timer] : searchTimers_) timer->cancel();
  searchTimers_.clear();
  // The cancel requests need api_, so they are sent before the client is closed below.
  cancelServiceSearch("local", localModel_.searchJob);
  cancelServiceSearch("remote", remoteModel_.searchJob);
  // With a mount still there or a change running, the client has to stay open a little longer;
  // mountEnds() then closes it.
  if (api_ && ((mountOperation_ && mountOperation_->running) || mountId_)) {
    spawn(mountEnds(api_));
  } else if (api_) {
    api_->close();
  }
}

void ExplorerScreenState::dismissWarning() {
  if (warnings_.empty()) return;
  // The oldest warning goes first. The host's attention mark stays until the list is empty.
  warnings_.erase(warnings_.begin());
  if (warnings_.empty() && deps_.host != nullptr) deps_.host->setWarningAttention(false);
  redraw();
}

void ExplorerScreenState::clearError() {
  errorText_.reset();
  redraw();
}

void ExplorerScreenState::clearFinished() {
  std::vector<std::string> kept;
  for (const auto& id : transferOrder_) {
    // A reference into the row, so it is compared before the erase and not used after it. The kept
    // ids become the new order, which keeps both containers in step.
    const std::string& state = transfers_.at(id).state;
    if (state == "completed" || state == "failed") {
      transfers_.erase(id);
    } else {
      kept.push_back(id);
    }
  }
  transferOrder_ = std::move(kept);
  redraw();
}

// Takes a copy of the row, since clearFinished() may remove the original during the wait. The call
// just asks for the cancel; the row changes when the events of the job arrive.
asio::awaitable<void> ExplorerScreenState::cancelJob(TransferRow job) {
  if (!connected_ || !api_) {
    errorText_ = std::string(kNotConnected);
    redraw();
    co_return;
  }
  // Built before the co_await: GCC 12 rejects a braced list of this shape as an argument inside
  // one.
  jsonrecord::Raw params = jsonOf(fileapi::JobArgs{job.job});
  auto answer = co_await api_->call(job.side, "cancel", std::move(params));
  if (!answer) toBanner(answer.error());
}

// Commands.

asio::awaitable<void> ExplorerScreenState::navigate(PaneModel& model, std::string path) {
  if (!connected_ || !api_) co_return;
  auto api = api_;
  jsonrecord::Raw args = jsonOf(fileapi::ListArgs{.path = std::move(path)});
  auto listing = co_await api->call(model.side, "list", std::move(args));
  if (!listing) {
    toBanner(listing.error());
    co_return;
  }
  // The listing is dropped if the screen was closed or the client replaced during the call. A
  // failed call leaves the pane in its old folder.
  if (!shown_ || api_ != api) co_return;
  model.load(recordOf<fileapi::Listing>(*listing));
  // Ends the search too, because its results belong to the folder that was left.
  resetSearch(model);
  redraw();
}

asio::awaitable<void> ExplorerScreenState::refresh(PaneModel& model) {
  if (!connected_ || !api_) co_return;
  // Path and selection are copied before the call, since the user can change both while it runs.
  const std::string path = model.path;
  const std::vector<std::string> selected = model.selected.items();
  auto api = api_;
  jsonrecord::Raw args = jsonOf(fileapi::ListArgs{.path = path});
  auto listing = co_await api->call(model.side, "list", std::move(args));
  if (!listing) {
    toBanner(listing.error());
    co_return;
  }
  // A different path means that the user has moved on, and this listing would put the pane back
  // into the folder that was left.
  if (!shown_ || model.path != path || api_ != api) co_return;
  model.load(recordOf<fileapi::Listing>(*listing));
  // Selects again what still exists: with a and b selected before and b gone from the new listing,
  // just a is added.
  for (const auto& p : selected) {
    for (const auto& entry : model.entries) {
      if (entry.path == p) {
        model.selected.add(p);
        break;
      }
    }
  }
  ++model.treeRevision;
  redraw();
}

// Numbers the searches of a side. A start that is still waiting for its answer compares its number
// with the current one and so notices that it was overtaken.
int64_t ExplorerScreenState::bumpRun(const std::string& side) { return ++searchRuns_[side]; }

void ExplorerScreenState::cancelServiceSearch(const std::string& side,
                                              const std::optional<std::string>& job) {
  if (!job || !api_) return;
  // The coroutine below outlives this function, so what it needs goes in as parameters by value,
  // which are copied into its frame. Captures would live in the lambda object, which is gone after
  // the call.
  jsonrecord::Raw args = jsonOf(fileapi::JobArgs{*job});
  // Not waited for; its answer and its failure do not matter.
  asio::co_spawn(
      deps_.executor,
      [](std::shared_ptr<HttpFileApi> api, std::string side,
         jsonrecord::Raw args) -> asio::awaitable<void> {
        auto ignored = co_await api->call(std::move(side), "searchCancel", std::move(args));
        (void)ignored;
      }(api_, side, std::move(args)),
      asio::detached);
}

// Restarts the search for changed text: it cancels the timer and the service job of the old
// search, clears the results and waits kSearchDelay before asking. If "a" is run 5 and "ab"
// follows as run 6, the timer of run 5 is cancelled, or, if its request is already out,
// startSearch() sees that 5 is no longer current and cancels that job.
void ExplorerScreenState::changeSearch(PaneModel& model, std::string textTyped) {
  if (!connected_ || !api_) return;
  if (auto it = searchTimers_.find(model.side); it != searchTimers_.end()) {
    it->second->cancel();
    searchTimers_.erase(it);
  }
  const int64_t run = bumpRun(model.side);
  cancelServiceSearch(model.side, model.searchJob);
  model.searchJob.reset();
  model.query = std::move(textTyped);
  model.searchResults.clear();
  model.searchOffset = 0;
  model.selected.clear();
  const bool active = model.searchActive();
  model.searchStatus = active ? "Suche wird gestartet …" : "";
  if (active) {
    std::weak_ptr<ExplorerScreenState> weak = weak_from_this();
    // A bare pointer, so model has to be a pane of this screen; the callback uses it after the
    // lock has shown that the screen still exists.
    PaneModel* target = &model;
    searchTimers_[model.side] = deps_.timers->start(kSearchDelay, [weak, target, run] {
      auto self = weak.lock();
      if (!self) return;
      self->searchTimers_.erase(target->side);
      self->spawn(self->startSearch(*target, run));
    });
  }
  redraw();
}

asio::awaitable<void> ExplorerScreenState::startSearch(PaneModel& model, int64_t run) {
  if (!api_ || !connected_) co_return;
  auto api = api_;
  jsonrecord::Raw args = jsonOf(SearchStartArgs{.path = model.path,
                                                .query = model.query,
                                                .include_hidden = model.includeHidden,
                                                .include_system = model.includeSystem});
  auto started = co_await api->call(model.side, "searchStart", std::move(args));
  // Compared after the answer, since typing, cancelling or changing folder raises the number in
  // the meantime. A stale start must not write into the pane.
  const bool current = shown_ && searchRuns_[model.side] == run;
  if (!started) {
    if (current) {
      model.searchStatus = "Suche fehlgeschlagen: " + started.error().Message();
      redraw();
    }
    co_return;
  }
  const std::string job = recordOf<fileapi::JobStarted>(*started).job;
  if (job.empty()) {
    if (current) {
      model.searchStatus = "Suche fehlgeschlagen: search answer without a job";
      redraw();
    }
    co_return;
  }
  if (current) {
    model.searchJob = job;
    model.searchStatus = "Suche läuft …";
    redraw();
  } else {
    // The service has begun a search that nobody waits for any more, so it is told to stop.
    cancelServiceSearch(model.side, job);
  }
}

// Fetches one page of at most kSearchPage results per poll and appends it. The offset in the model
// marks where the next page begins.
asio::awaitable<void> ExplorerScreenState::pollSearch(PaneModel& model) {
  if (!model.searchJob || !api_) co_return;
  const std::string job = *model.searchJob;
  auto api = api_;
  jsonrecord::Raw args = jsonOf(
      fileapi::SearchPollArgs{.job = job, .offset = model.searchOffset, .limit = kSearchPage});
  auto page = co_await api->call(model.side, "searchPoll", std::move(args));
  // During the call the search may have been cancelled or replaced, and this page would then mix
  // old results into the new list.
  if (!shown_ || model.searchJob != job) co_return;
  if (!page) {
    model.searchJob.reset();
    model.searchStatus = "Suche unterbrochen: " + page.error().Message();
    redraw();
    co_return;
  }
  // The defaults cover an answer that leaves fields out: the offset stays where it is, and a total
  // of -1 cannot equal an offset that counts results, so the job is not ended by mistake.
  const fileapi::SearchPage found =
      recordOf(*page, fileapi::SearchPage{.next_offset = model.searchOffset, .total = -1});
  model.searchResults.insert(model.searchResults.end(), found.entries.begin(), found.entries.end());
  model.searchOffset = found.next_offset;
  const std::string& state = found.state;
  const int64_t examined = found.examined;
  const int64_t unreadable = found.unreadable;
  const std::string n = std::to_string(model.searchResults.size());
  const std::string suffix =
      unreadable != 0 ? " · " + std::to_string(unreadable) + " nicht lesbar" : "";
  if (state == "running") {
    model.searchStatus =
        n + " Treffer · " + std::to_string(examined) + " geprüft" + suffix + " · Suche läuft";
  } else if (state == "completed") {
    model.searchStatus = n + " Treffer · " + std::to_string(examined) + " geprüft" + suffix;
  } else if (state == "cancelled") {
    model.searchStatus = n + " Treffer · Suche abgebrochen";
  } else {
    model.searchStatus = n + " Treffer · Suche begrenzt: " + found.error;
  }
  // A search that has ended can still have pages to fetch, so the job is kept until they are read.
  // With 250 results and full pages the offset goes 100, 200, 250, and the third page ends it.
  if (state != "running" && model.searchOffset == found.total) {
    model.searchJob.reset();
  }
  redraw();
}

// Stops the search but keeps the text and the results found so far, unlike resetSearch(). The new
// run number also makes a start that is still under way stale.
void ExplorerScreenState::cancelSearch(PaneModel& model) {
  if (!connected_ || !api_) return;
  if (auto it = searchTimers_.find(model.side); it != searchTimers_.end()) {
    it->second->cancel();
    searchTimers_.erase(it);
  }
  bumpRun(model.side);
  cancelServiceSearch(model.side, model.searchJob);
  model.searchJob.reset();
  model.searchStatus = std::to_string(model.searchResults.size()) + " Treffer · Suche abgebrochen";
  redraw();
}

// Clears the search of a pane completely. It has no connection check, because serviceLost() calls
// it without a client and the timer must be stopped then too.
void ExplorerScreenState::resetSearch(PaneModel& model) {
  if (auto it = searchTimers_.find(model.side); it != searchTimers_.end()) {
    it->second->cancel();
    searchTimers_.erase(it);
  }
  bumpRun(model.side);
  cancelServiceSearch(model.side, model.searchJob);
  model.searchJob.reset();
  model.query.clear();
  model.searchResults.clear();
  model.searchOffset = 0;
  model.searchStatus.clear();
  ++model.searchGeneration;
}

// The entry is taken by value because navigate() clears the search results, where a reference
// could point. A folder is opened itself; for a file its parent is opened and the file selected.
asio::awaitable<void> ExplorerScreenState::revealResult(PaneModel& model, EntryRecord entry) {
  if (!connected_ || !api_) co_return;
  const std::string path = entry.path;
  if (entry.directory) {
    co_await navigate(model, path);
    co_return;
  }
  co_await navigate(model, parentOfPath(path, model.os));
  if (!shown_) co_return;
  model.selected.add(path);
  redraw();
}

// Copies the selection of one pane into the folder of the other in three steps: offer it at the
// source, wait until the target sees the offer, then paste there. transferBusy_ keeps a second
// transfer from starting in between.
asio::awaitable<void> ExplorerScreenState::transfer(PaneModel& source, PaneModel& target) {
  if (!api_ || !remoteConnected_ || source.selected.empty() || transferBusy_) co_return;
  transferBusy_ = true;
  redraw();
  auto api = api_;
  const std::vector<std::string> paths = source.selected.items();
  auto run = [&]() -> asio::awaitable<base::Status> {
    jsonrecord::Raw args = jsonOf(fileapi::SelectArgs{.paths = paths});
    auto selection = co_await api->call(source.side, "select", std::move(args));
    if (!selection) co_return base::Fail(selection.error());
    const std::string id = recordOf<fileapi::OfferId>(*selection).id;
    bool arrived = false;
    for (int attempt = 0; attempt < kOfferAttempts && !arrived; ++attempt) {
      auto offers = co_await api->call(target.side, "offers", jsonrecord::Raw{});
      if (!offers) co_return base::Fail(offers.error());
      const auto seen = recordOf<fileapi::Offers<fileapi::OfferId>>(*offers);
      // The id is compared because the target may still show an earlier offer.
      if (seen.remote_available && seen.remote && seen.remote->id == id) {
        arrived = true;
        break;
      }
      (void)co_await continuous::AsyncSleepFor(deps_.timers->clock(), base::Context::Background(),
                                               kOfferWait);
    }
    if (!arrived) {
      co_return base::Fail(
          FileServiceException("Die Dateiauswahl ist noch nicht an der Gegenstelle angekommen."));
    }
    // The request names a folder but not the offer, which is why the loop above has to see this
    // selection at the target first.
    jsonrecord::Raw pasteArgs = jsonOf(fileapi::PasteArgs{.directory = target.path});
    auto pasted = co_await api->call(target.side, "paste", std::move(pasteArgs));
    if (!pasted) co_return base::Fail(pasted.error());
    const std::string job = recordOf<fileapi::JobStarted>(*pasted).job;
    if (job.empty()) co_return base::Fail(base::Error("paste answer without a job", ErrType));
    // What the feed already told of the job stays; the rest is the job as it starts.
    TransferRow& r = row(job);
    // Events of the job can arrive before this answer and may already have filled the row, even as
    // finished. Just the empty fields are set, so a completed job is not put back to transferring.
    if (r.side.empty()) r.side = target.side;
    if (!r.name) r.name = std::to_string(paths.size()) + " Elemente";
    if (r.state.empty()) r.state = "transferring";
    co_return base::Ok();
  };
  auto status = co_await run();
  if (!status) toBanner(status.error());
  transferBusy_ = false;
  redraw();
}

asio::awaitable<void> ExplorerScreenState::trashSelection(PaneModel& model,
                                                          std::vector<std::string> paths) {
  if (!connected_ || !api_ || paths.empty()) co_return;
  auto api = api_;
  TrashConfirmation confirmation;
  confirmation.title = "In den Papierkorb verschieben?";
  confirmation.line = std::to_string(paths.size()) + " ausgewählte Einträge auf dem " +
                      (model.side == "remote" ? "entfernten" : "lokalen") + " Computer:";
  // The dialog names the first six paths and counts the rest: eight paths give six lines and "…
  // und 2 weitere", while exactly six give no extra line.
  for (size_t i = 0; i < paths.size() && i < kTrashListed; ++i) {
    confirmation.paths.push_back(paths[i]);
  }
  if (paths.size() > kTrashListed) {
    confirmation.more = "… und " + std::to_string(paths.size() - kTrashListed) + " weitere";
  }
  confirmation.notice =
      "Wiederherstellung über den Papierkorb dieses Computers. Falls kein Papierkorb verfügbar "
      "ist, wird nichts endgültig gelöscht.";
  confirmation.cancel = "Abbrechen";
  confirmation.confirm = "In den Papierkorb";
  const bool yes = co_await deps_.dialogs->confirmTrash(std::move(confirmation));
  // The dialog can stay open for long, so the user's yes counts just for the connection it was
  // given under.
  if (!yes || !shown_ || api_ != api || !connected_) co_return;
  jsonrecord::Raw args = jsonOf(fileapi::TrashArgs{.paths = paths, .confirmed = true});
  auto answer = co_await api->call(model.side, "trash", std::move(args));
  if (!answer) {
    toBanner(answer.error());
  } else if (const auto report = recordOf<fileapi::TrashReport>(*answer); !report.failed.empty()) {
    std::string lines;
    // Part of the selection can fail while the rest is moved; each failure gets its own line with
    // its path.
    for (const fileapi::TrashFailure& item : report.failed) {
      if (!lines.empty()) lines += '\n';
      lines += item.path + ": " + item.error;
    }
    if (shown_) {
      errorText_ = lines;
      redraw();
    }
  }
  if (!shown_ || api_ != api) co_return;
  co_await refresh(model);
  // Repeats the search, because its results may still show entries that are now in the trash. The
  // text is passed by value, so handing over the field that changeSearch() overwrites does no
  // harm.
  if (model.searchActive()) changeSearch(model, model.query);
}

asio::awaitable<void> ExplorerScreenState::wormhole(PaneModel& model, bool send) {
  if (!api_ || !connected_) co_return;
  if (model.side == "remote" && !remoteConnected_) co_return;
  auto api = api_;
  // Selection and folder are fixed before the dialog opens, so what is sent, or where it is
  // received, matches what the dialog was given even if the pane changes meanwhile.
  const std::vector<std::string> paths = model.selected.items();
  const std::string folder = model.path;
  auto result = co_await deps_.dialogs->wormholeStart(model.side, folder, send, paths.size());
  if (!result || !shown_ || api_ != api) co_return;
  fileapi::wormholeRequest request = std::move(*result);
  if (send) {
    request.paths = paths;
  } else {
    request.directory = folder;
  }
  jsonrecord::Raw args = jsonOf(request);
  auto answer =
      co_await api->call(model.side, send ? "wormholeSend" : "wormholeReceive", std::move(args));
  if (!answer) {
    toBanner(answer.error());
    co_return;
  }
  if (!shown_) co_return;
  // What the feed already told of the job stays; the rest is the job as it starts.
  TransferRow& r = row(recordOf<fileapi::JobStarted>(*answer).job);
  if (r.side.empty()) r.side = model.side;
  if (r.transport.empty()) r.transport = "wormhole";
  if (!r.direction) r.direction = send ? "send" : "receive";
  if (!r.name) r.name = "Wormhole";
  if (r.state.empty()) r.state = "preparing";
  redraw();
}

asio::awaitable<void> ExplorerScreenState::manageSourceShares() {
  if (!api_ || !sourceSharesSupported_ || sourceShareDialogOpen_ || mountBusy_ || questionOpen_ ||
      closing_ || closeConfirmed_) {
    co_return;
  }
  sourceShareDialogOpen_ = true;
  // Keeps service questions from opening over this dialog. They stay queued, and a later poll
  // shows them once the flag is cleared.
  questionOpen_ = true;
  redraw();
  co_await deps_.dialogs->sourceShares(api_, localModel_.path);
  sourceShareDialogOpen_ = false;
  questionOpen_ = false;
  redraw();
}

// Starts a mount or an eject and records it as an operation, so that tearDown() can let it finish
// before the client is closed.
void ExplorerScreenState::toggleNativeMount() {
  if (mountBusy_ || closing_ || closeConfirmed_) return;
  auto operation = std::make_shared<MountOperation>(deps_.executor);
  mountOperation_ = operation;
  // A lambda without captures: body is gone when this function returns while the coroutine still
  // runs, so self and operation travel as parameters in the coroutine's own frame.
  auto body = [](std::shared_ptr<ExplorerScreenState> self,
                 std::shared_ptr<MountOperation> operation) -> asio::awaitable<void> {
    co_await self->changeNativeMount();
    operation->running = false;
    operation->done.cancel();
  };
  spawn(body(shared_from_this(), operation));
}

asio::awaitable<void> ExplorerScreenState::changeNativeMount() {
  // A known mount is enough without connected_, so that a drive can still be ejected as long as
  // there is a client.
  if (!api_ || !nativeMountAvailable_ || !(connected_ || mountId_)) co_return;
  // While this is set, pollPass() leaves the mount state alone and prepareClose() refuses.
  mountBusy_ = true;
  redraw();
  auto api = api_;
  auto run = [&]() -> asio::awaitable<base::Status> {
    // The same command ejects when a mount is known. Without confirmation the id is kept, so the
    // drive stays shown as active and can be ejected again.
    if (mountId_) {
      jsonrecord::Raw args = jsonOf(fileapi::GatewayIdArgs{*mountId_});
      auto answer = co_await api->call("local", "webdavNativeUnmount", std::move(args));
      if (!answer) co_return base::Fail(answer.error());
      if (!recordOf<fileapi::UnmountedResult>(*answer).unmounted) {
        co_return base::Fail(FileServiceException(
            "Auswerfen wurde nicht bestätigt. Die Einbindung bleibt als aktiv angezeigt."));
      }
      mountId_.reset();
      mountMode_ = WebDAVMountMode::readOnly;
      redraw();
      co_return base::Ok();
    }
    auto info = co_await api->call("local", "webdavNativeInfo", jsonrecord::Raw{});
    if (!info) co_return base::Fail(info.error());
    if (!shown_ || api_ != api) co_return base::Ok();
    const std::vector<fileapi::Share> shares = recordOf<fileapi::NativeInfoResult>(*info).shares;
    if (shares.empty()) {
      co_return base::Fail(FileServiceException(
          "Am Remote-Rechner ist noch keine schreibgeschützte Freigabe autorisiert. Dort kann das "
          "ganze Laufwerk beziehungsweise / freigegeben werden."));
    }
    // Remembered before the dialog, so the mode the service reports is later checked against the
    // one the user started with.
    const WebDAVMountMode requested = mountMode_;
    std::vector<fileapi::Share> offered;
    // A read-only mount can use each share; a writable one needs a share that allows it. Of one
    // writable and one read-only share, a request for writing is offered just the first.
    for (const auto& s : shares) {
      if (requested == WebDAVMountMode::readOnly || s.writable) offered.push_back(s);
    }
    if (offered.empty()) {
      co_return base::Fail(FileServiceException(
          "Am Remote-Rechner ist keine passende Schreibfreigabe autorisiert. Wähle „Nur lesen“ "
          "oder lass den Remote-Benutzer dort eine Schreibfreigabe erteilen. Diese Oberfläche "
          "erweitert den Zugriff nicht."));
    }
    auto chosen = co_await deps_.dialogs->nativeMount(
        std::move(offered), "TW " + platformLabel(remoteModel_.os), requested);
    // Leaving the dialog without a choice is not an error, so no banner appears.
    if (!chosen) co_return base::Ok();
    if (!shown_ || api_ != api) co_return base::Ok();
    auto mounted = co_await api->call("local", "webdavNativeMount", jsonOf(*chosen));
    if (!mounted) co_return base::Fail(mounted.error());
    const auto mount = recordOf<fileapi::nativeMountState>(*mounted);
    if (mount.state != "mounted" || mount.id.empty()) {
      co_return base::Fail(FileServiceException("Einbindung wurde nicht bestätigt."));
    }
    // Stored before the mode is checked, so that a mount which cannot be ejected below stays known
    // and can be ejected later.
    mountId_ = mount.id;
    const bool rw = mount.mode == "rw";
    mountMode_ = rw ? WebDAVMountMode::readWrite : WebDAVMountMode::readOnly;
    // Writing has to be confirmed as "rw", while a read-only request also accepts an answer
    // without a mode. A request for writing answered with "ro", or a read-only one answered with
    // "rw", does not match, and the mount is ejected again.
    const bool matches =
        requested == WebDAVMountMode::readWrite ? rw : (mount.mode.empty() || mount.mode == "ro");
    if (!matches) {
      jsonrecord::Raw args = jsonOf(fileapi::GatewayIdArgs{*mountId_});
      auto ejected = co_await api->call("local", "webdavNativeUnmount", std::move(args));
      if (ejected && recordOf<fileapi::UnmountedResult>(*ejected).unmounted) {
        mountId_.reset();
        mountMode_ = WebDAVMountMode::readOnly;
      }
      co_return base::Fail(FileServiceException(
          "Der angeforderte Einbindungsmodus wurde nicht bestätigt. Es wird keine andere "
          "Zugriffsart stillschweigend verwendet."));
    }
    redraw();
    co_return base::Ok();
  };
  auto status = co_await run();
  if (!status) toBanner(status.error());
  mountBusy_ = false;
  redraw();
}

}  // namespace tw_file_explorer
