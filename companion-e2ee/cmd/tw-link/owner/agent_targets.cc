/*
 * Decides which session an agent's message goes to, and holds the decoder for stream lines and the
 * texts the person sees. assign writes two maps that mirror each other, agent to references and
 * session to agents. dropSession and dropAgent clear both sides, which is how autoAssign can tell
 * a free session by looking at owners alone. The maps take no lock here, whereas agentChangeSignal
 * brings its own mutex and hands merged change signals from signal to a thread blocked in take.
 */
#include "companion-e2ee/cmd/tw-link/owner/agent_targets.h"

#include <charconv>

#include "base/jsonrecord/record.h"
#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"

namespace twlink {

namespace {

// Joined during start-up.
const std::string kStreamInstructions =
    std::string(kMcpInstructions) +
    " Each agent sees only locally assigned targets. When multiple targets are assigned, supply "
    "target_ref on every target-specific tool call.";

}  // namespace

// A view into the string above, so it must stay below it: objects in one file are initialized in
// the order they are defined.
const std::string_view kAgentStreamInstructions = kStreamInstructions;

base::Result<agentIPCRequest> decodeAgentStreamLine(std::string_view line) {
  if (line.size() > kAgentStreamLineBound) return base::Fail("stream line too long");
  agentIPCRequest request;
  if (!jsonrecord::ReadLenient(line, request)) return base::Fail("invalid stream line");
  if (request.operation != "request") return base::Fail("not a request");
  const std::string& payload = request.payload.text;
  // The envelope was read leniently, but the payload's own text must pass the strict reader.
  if (payload.empty() || payload.size() > kAgentStreamPayloadBound ||
      !jsonrecord::ReadRaw(payload, jsonrecord::Policy::kStrict)) {
    return base::Fail("payload required");
  }
  return request;
}

std::string agentTargetLabel(const OwnerSession* session) {
  if (session == nullptr) return "unavailable";
  const guiSessionFields fields = session->Fields();
  std::string computer = fields.ComputerID;
  if (computer.empty()) computer = endpointComputerID(fields.Endpoint);
  if (computer.empty()) computer = "unbekannt";
  const bool companion = fields.Endpoint.starts_with("companion");
  return (companion ? "Zielrechner ID " : "Smartphone ID ") + computer;
}

std::string agentDisplayName(std::string_view name) {
  std::string shown;
  for (char c : name) {
    // Compared as unsigned because char may be signed: the bytes of ä would then be negative and
    // dropped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte != 127) shown.push_back(c);
  }
  shown = std::string(TrimSpace(shown));
  if (shown.empty()) return "Ein KI-Agent";
  if (shown.size() <= kAgentNameBound) return shown;
  // With 59 letters and a two-byte ä (61 bytes), byte 60 is a continuation byte, so the cut moves
  // back to 59 and ä goes as a whole.
  size_t cut = kAgentNameBound;
  // Back to the first byte of a character, so that the name stays UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
  shown.resize(cut);
  return shown;
}

// Asks the counter, not the references: an agent whose sessions have all ended is not fresh.
bool agentTargets::fresh(const std::string& agent) const {
  auto it = agents.find(agent);
  return it == agents.end() || it->second.next == 0;
}

base::Result<std::string> agentTargets::assign(const std::string& agent,
                                               const std::string& session) {
  if (agent.empty() || session.empty()) return base::Fail("agent and session required");
  agentTargetSet& set = agents[agent];
  // A session the agent already holds keeps its reference, and the counter does not move.
  for (const auto& [ref, id] : set.refs) {
    if (id == session) return ref;
  }
  ++set.next;
  std::string ref = "t" + std::to_string(set.next);
  set.refs[ref] = session;
  owners[session].insert(agent);
  return ref;
}

agentTargets::automatic agentTargets::autoAssign(const std::string& agent,
                                                 const std::vector<std::string>& candidates) {
  if (!fresh(agent)) return {};
  std::vector<std::string> free;
  for (const std::string& id : candidates) {
    if (id.empty()) continue;
    auto held = owners.find(id);
    if (held == owners.end() || held->second.empty()) free.push_back(id);
  }
  // No free session and several free sessions end alike, with assigned false and nothing recorded.
  if (free.size() != 1) return {};
  base::Result<std::string> ref = assign(agent, free.front());
  if (!ref) return {};
  return {.ref = *ref, .session = free.front(), .assigned = true};
}

base::Result<std::string> agentTargets::resolve(const std::string& agent,
                                                std::string_view ref) const {
  auto it = agents.find(agent);
  if (it == agents.end() || it->second.refs.empty()) {
    return base::Fail("agent has no assigned target");
  }
  const auto& refs = it->second.refs;
  if (!ref.empty()) {
    auto found = refs.find(std::string(ref));
    if (found == refs.end()) return base::Fail("unknown target reference");
    return found->second;
  }
  // An empty reference is enough while the agent holds a single target; with two or more, guessing
  // could reach the wrong session.
  if (refs.size() != 1) return base::Fail("target reference required");
  return refs.begin()->second;
}

std::vector<std::pair<std::string, std::string>> agentTargets::ordered(
    const std::string& agent) const {
  std::vector<std::pair<std::string, std::string>> refs;
  auto it = agents.find(agent);
  if (it == agents.end()) return refs;
  refs.assign(it->second.refs.begin(), it->second.refs.end());
  // Skips the "t" and compares numbers, since the map's string order puts t10 before t2.
  auto number = [](const std::string& ref) {
    uint64_t n = 0;
    std::from_chars(ref.data() + 1, ref.data() + ref.size(), n);
    return n;
  };
  std::sort(refs.begin(), refs.end(),
            [&](const auto& a, const auto& b) { return number(a.first) < number(b.first); });
  return refs;
}

void agentTargets::dropSession(const std::string& session) {
  auto held = owners.find(session);
  if (held == owners.end()) return;
  for (const std::string& agent : held->second) {
    auto set = agents.find(agent);
    if (set == agents.end()) continue;
    std::erase_if(set->second.refs, [&](const auto& entry) { return entry.second == session; });
  }
  // Erased after the loop, which still walks the set stored in this entry.
  owners.erase(held);
}

void agentTargets::dropAgent(const std::string& agent) {
  auto set = agents.find(agent);
  if (set == agents.end()) return;
  for (const auto& [ref, session] : set->second.refs) {
    auto held = owners.find(session);
    if (held == owners.end()) continue;
    held->second.erase(agent);
    if (held->second.empty()) owners.erase(held);
  }
  // The counter goes too, so the same agent key would start again at t1.
  agents.erase(set);
}

void agentChangeSignal::signal() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool agentChangeSignal::take() {
  std::unique_lock lock(mu_);
  // The predicate catches a signal sent before the wait began and ignores spurious wake-ups.
  cv_.wait(lock, [&] { return pending_ || closed_; });
  // Closing wins over a signal still pending.
  if (closed_) return false;
  pending_ = false;
  return true;
}

void agentChangeSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace twlink
