/*
 * Holds one process-wide hook and runs it at named points, with an atomic flag that skips the lock
 * while none is installed.
 */
#include "stream-tools/internal/readonlyfs/race_point.h"

#include <atomic>
#include <mutex>

namespace readonlyfs {
namespace {

std::atomic<bool> armed{false};

std::mutex& HookMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

RacePointHook& Hook() {
  static RacePointHook* hook = new RacePointHook();
  return *hook;
}

}  // namespace

void SetRacePointHookForTesting(RacePointHook hook) {
  std::lock_guard lock(HookMutex());
  armed.store(static_cast<bool>(hook), std::memory_order_relaxed);
  Hook() = std::move(hook);
}

void ReachRacePoint(std::string_view point, std::string_view subject) {
  if (!armed.load(std::memory_order_relaxed)) return;
  RacePointHook hook;
  {
    // The copy lets the hook run unlocked, so it may replace itself from inside without deadlock.
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  if (hook) hook(point, subject);
}

}  // namespace readonlyfs
