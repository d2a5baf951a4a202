/*
 * Stands in for the window's surroundings in tests: calls record their arguments in vectors and
 * answer from members the test has set. The snapshot is shared between threads: publish replaces
 * it under mu and wakes WaitForChange, while waitForWatcher holds a test back until such a wait
 * has begun. Invitations are checked against one scripted code, and handed-off tasks queue up
 * until runAll drains them on the calling thread.
 */
#include "companion-e2ee/cmd/tw-link/window/fake_window_owner.h"

namespace twlink {

fakeWindowOwner::fakeWindowOwner() : saved(relaySettings::Defaults()) {}

linkRuntimeSnapshot fakeWindowOwner::Snapshot() {
  std::lock_guard lock(mu);
  return snapshot;
}

linkRuntimeSnapshot fakeWindowOwner::WaitForChange(const base::Context& ctx, uint64_t revision) {
  // Taking mu before notifying keeps a cancellation from falling between the predicate check and
  // the sleep, where it would be lost. The lock below is declared later, so it is released before
  // this subscription ends.
  base::Subscription wake = ctx.OnDone([this] {
    std::lock_guard lock(mu);
    changed_.notify_all();
  });
  std::unique_lock lock(mu);
  ++waiting_;
  // Wakes waitForWatcher, which sleeps on the same condition variable.
  changed_.notify_all();
  // Returns at once when the caller is behind, as with revision 2 against a snapshot at 3. After a
  // cancellation the snapshot may be unchanged.
  changed_.wait(lock, [&] { return snapshot.Revision > revision || ctx.Done(); });
  --waiting_;
  return snapshot;
}

void fakeWindowOwner::publish(linkRuntimeSnapshot next) {
  {
    std::lock_guard lock(mu);
    // Overrides whatever revision the caller filled in: after 4 comes 5.
    next.Revision = snapshot.Revision + 1;
    snapshot = std::move(next);
  }
  changed_.notify_all();
}

void fakeWindowOwner::waitForWatcher() {
  std::unique_lock lock(mu);
  changed_.wait(lock, [&] { return waiting_ > 0; });
}

base::Status fakeWindowOwner::startContext(const base::Context& ctx, guiLaunchRequest request) {
  starts.push_back(request);
  if (onStart) return onStart(ctx, request);
  return base::Ok();
}

bool fakeWindowOwner::Disconnect(std::string_view id) {
  disconnects.emplace_back(id);
  return true;
}

base::Status fakeWindowOwner::Handover(const base::Context&, std::string_view id) {
  handovers.emplace_back(id);
  return handoverResult;
}

relaySettings fakeWindowOwner::settings() { return saved; }

base::Status fakeWindowOwner::saveSettings(const base::Context& attempt,
                                           const relaySettings& settings) {
  if (attempt.Done()) return base::Fail(*attempt.Err());
  if (failSave) return base::Fail("settings file rejected");
  saves.push_back(settings);
  saved = settings;
  return base::Ok();
}

bool fakeWindowOwner::pendingMobileLAN(std::string_view endpoint_type,
                                       std::string_view computer_id) {
  return !preparedType.empty() && endpoint_type == preparedType && computer_id == preparedID;
}

std::optional<base::Result<guiLaunchRequest>> fakeWindowOwner::preparedHumanLANRequest(
    std::string_view endpoint_type, std::string_view computer_id, base::ByteSpan) {
  preparedAsks.push_back(std::string(endpoint_type) + " " + std::string(computer_id));
  if (!pendingMobileLAN(endpoint_type, computer_id)) return std::nullopt;
  return preparedRequest;
}

base::Status fakeWindowOwner::showSelectedMedia(const base::Context&, std::string_view id,
                                                bool files) {
  mediaShown.emplace_back(std::string(id), files);
  return mediaResult;
}

void fakeWindowOwner::stopMediaVideo(std::string_view id) { videoStops.emplace_back(id); }

base::Result<receivedInvitation> fakeInvitations::receive(
    const base::Context& ctx, std::string_view given,
    const std::function<void(const std::string&)>& verifier) {
  asked.emplace_back(given);
  if (ctx.Done()) return base::Fail(*ctx.Err());
  // The verifier is shown before the code is checked, so a wrong code shows it too.
  if (!verifierText.empty() && verifier) verifier(verifierText);
  if (given != code || !invitation) return base::Fail("wormhole code not received");
  return *invitation;
}

std::function<void(std::function<void()>)> manualTasks::runner() {
  // The runner shares ownership of the queue and stays usable after this object is gone.
  return [tasks = tasks_](std::function<void()> task) { tasks->push_back(std::move(task)); };
}

size_t manualTasks::runAll() {
  size_t ran = 0;
  while (!tasks_->empty()) {
    // Taken off the queue before it runs, because a task may push more; one task that queues
    // another makes the count 2.
    std::function<void()> task = std::move(tasks_->front());
    tasks_->pop_front();
    task();
    ++ran;
  }
  return ran;
}

}  // namespace twlink
