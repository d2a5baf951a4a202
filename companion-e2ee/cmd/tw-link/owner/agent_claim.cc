#include "companion-e2ee/cmd/tw-link/owner/agent_claim.h"

#include <cstdio>
#include <utility>

#include "base/bytes.h"
#include "base/primitives/hash.h"
#include "base/timestamp.h"

namespace twlink {

void agentClaim::offerResult(agentClaimResult result) {
  std::lock_guard lock(mu_);
  if (offered_) return;
  offered_ = true;
  result_ = std::move(result);
}

std::optional<agentClaimResult> agentClaim::takeResult() {
  std::lock_guard lock(mu_);
  return std::exchange(result_, std::nullopt);
}

agentClaim::Ready agentClaim::ready() {
  std::lock_guard lock(mu_);
  return {
      .result = result_.has_value(), .progress = !progress_.empty(), .probe = probe_ != nullptr};
}

void agentClaim::offerProgress(std::string word) {
  constexpr size_t kProgressRoom = 8;
  std::lock_guard lock(mu_);
  if (progress_.size() < kProgressRoom) progress_.push_back(std::move(word));
}

std::optional<std::string> agentClaim::takeProgress() {
  std::lock_guard lock(mu_);
  if (progress_.empty()) return std::nullopt;
  std::string word = std::move(progress_.front());
  progress_.pop_front();
  return word;
}

bool agentClaim::offerProbe(std::shared_ptr<agentClaimProbe> probe) {
  std::lock_guard lock(mu_);
  if (probe_) return false;
  probe_ = std::move(probe);
  return true;
}

std::shared_ptr<agentClaimProbe> agentClaim::takeProbe() {
  std::lock_guard lock(mu_);
  return std::exchange(probe_, nullptr);
}

void agentClaim::withdrawProbe(const std::shared_ptr<agentClaimProbe>& probe) {
  std::lock_guard lock(mu_);
  if (probe_ == probe) probe_.reset();
}

void agentClaim::setCloser(std::function<void()> closer) {
  // Waits for a close under way, so that the serving task never leaves while its pipe is
  // being closed from another task.
  std::lock_guard closing(close_mu_);
  bool close_now = false;
  {
    std::lock_guard lock(mu_);
    closer_ = std::move(closer);
    close_now = closed_;
  }
  if (close_now && closer_) closer_();
}

void agentClaim::closeConnection() {
  std::lock_guard closing(close_mu_);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  if (closer_) closer_();
}

bool decodeAgentIPCFrame(std::string_view line, agentIPCFrame& frame) {
  // Waiting pipes add members freely; the three known ones are spelt exactly.
  if (jsonrecord::Read(line, frame, jsonrecord::Policy::kKnownNames) && !frame.state.empty()) {
    return true;
  }
  base::Wipe(frame.password);
  frame.password.clear();
  return false;
}

base::Result<std::string> confirmationCode(base::RandomSource& random) {
  std::array<uint8_t, 6> bytes{};
  TW_RETURN_IF_ERROR(random.Fill(bytes));
  const uint32_t number = (uint32_t{bytes[2]} << 24) | (uint32_t{bytes[3]} << 16) |
                          (uint32_t{bytes[4]} << 8) | uint32_t{bytes[5]};
  char digits[4];
  std::snprintf(digits, sizeof(digits), "%03u", number % 1000);
  std::string code(kConfirmationWords[bytes[0] & 0x1f]);
  code += digits;
  code += kConfirmationWords[bytes[1] & 0x1f];
  return code;
}

tokenDigest continuationDigest(std::string_view token) {
  return primitives::Sha256(base::AsBytes(token));
}

std::chrono::nanoseconds guiSessionRemaining(const OwnerSession* session,
                                             continuous::WallTime now) {
  if (session == nullptr) return {};
  std::optional<base::Timestamp> expires = base::ParseTimestamp(session->Fields().ExpiresAt);
  if (!expires) return {};
  const continuous::WallTime end{std::chrono::seconds(expires->seconds) +
                                 std::chrono::nanoseconds(expires->nanoseconds)};
  return end > now ? end - now : std::chrono::nanoseconds{};
}

std::string agentTime(continuous::WallTime t) {
  return base::FormatTimestamp(base::Timestamp::Of(std::chrono::floor<std::chrono::seconds>(t)));
}

bool confirmationMatchesSession(const agentConfirmation* confirmation, const OwnerSession* session,
                                continuous::WallTime now) {
  if (confirmation == nullptr || session == nullptr) return false;
  const guiSessionFields fields = session->Fields();
  return fields.ID == confirmation->activeID && !confirmation->authenticatedSessionID.empty() &&
         fields.SessionID == confirmation->authenticatedSessionID &&
         guiSessionRemaining(session, now) > std::chrono::nanoseconds{};
}

}  // namespace twlink
