#include "stream-tools/cmd/control/message.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

namespace control {
namespace {

using Json = nlohmann::json;

// Where one JSON member lives in the record.
using Field = std::variant<std::string message::*, bool message::*, std::optional<bool> message::*,
                           int64_t message::*, uint64_t message::*, double message::*,
                           std::vector<double> message::*>;

struct Member {
  std::string_view key;
  Field field;
  bool only_when_set = false;
};

// The one declaration of the record's JSON form, in record order: reading and writing both walk
// it, so no key is spelled twice.
const std::array<Member, 71> kMembers = {{
    {"videoGeneration", &message::videoGeneration, true},
    {"icePolicy", &message::icePolicy, true},
    {"videoActive", &message::videoActive, true},
    {"type", &message::type},
    {"enabled", &message::enabled},
    {"codec", &message::codec},
    {"hardware", &message::hardware},
    {"name", &message::name},
    {"cursorSeparateOnly", &message::cursorSeparateOnly},
    {"bufferMs", &message::bufferMs},
    {"fps", &message::fps},
    {"senderFps", &message::senderFps},
    {"rawFps", &message::rawFps},
    {"inputFps", &message::inputFps},
    {"encoderInputFps", &message::encoderInputFps},
    {"cursorFps", &message::cursorFps},
    {"cursorLatencySamples", &message::cursorLatencySamples},
    {"cursorLatencyP50Ms", &message::cursorLatencyP50Ms},
    {"cursorLatencyP95Ms", &message::cursorLatencyP95Ms},
    {"cursorClockUncertaintyMs", &message::cursorClockUncertaintyMs},
    {"cursorSeq", &message::cursorSeq},
    {"cursorTransitMs", &message::cursorTransitMs},
    {"cursorLocalMs", &message::cursorLocalMs},
    {"windowMs", &message::windowMs},
    {"targetFps", &message::targetFps},
    {"targetMbps", &message::targetMbps},
    {"videoMbps", &message::videoMbps},
    {"frames", &message::frames},
    {"rtpDropped", &message::rtpDropped},
    {"rtpDroppedWindow", &message::rtpDroppedWindow},
    {"nativeFps", &message::nativeFps},
    {"nativeGapP95Ms", &message::nativeGapP95Ms},
    {"nativeGapMaxMs", &message::nativeGapMaxMs},
    {"nativeDroppedWindow", &message::nativeDroppedWindow},
    {"nativeDroppedTotal", &message::nativeDroppedTotal},
    {"gapMaxMs", &message::gapMaxMs},
    {"latencySamples", &message::latencySamples},
    {"latencyP50Ms", &message::latencyP50Ms},
    {"latencyP95Ms", &message::latencyP95Ms},
    {"latencyP99Ms", &message::latencyP99Ms},
    {"worstTotalMs", &message::worstTotalMs},
    {"worstWriteMs", &message::worstWriteMs},
    {"worstTransferMs", &message::worstTransferMs},
    {"worstPlayoutMs", &message::worstPlayoutMs},
    {"breakdownSamples", &message::breakdownSamples},
    {"clockRttMs", &message::clockRttMs},
    {"probeRttLatestMs", &message::probeRttLatestMs},
    {"probeRttP95Ms", &message::probeRttP95Ms},
    {"probeRttMaxMs", &message::probeRttMaxMs},
    {"probeRttAgeMs", &message::probeRttAgeMs},
    {"probeRttSamples", &message::probeRttSamples},
    {"clockOffsetMs", &message::clockOffsetMs},
    {"latencyValuesMs", &message::latencyValuesMs},
    {"decodeSamples", &message::decodeSamples},
    {"decodeP50Ms", &message::decodeP50Ms},
    {"decodeP95Ms", &message::decodeP95Ms},
    {"decodeP99Ms", &message::decodeP99Ms},
    {"decodeValuesMs", &message::decodeValuesMs},
    {"encoderSamples", &message::encoderSamples},
    {"encoderP50Ms", &message::encoderP50Ms},
    {"encoderP95Ms", &message::encoderP95Ms},
    {"preToMacSamples", &message::preToMacSamples},
    {"preToMacP50Ms", &message::preToMacP50Ms},
    {"preToMacP95Ms", &message::preToMacP95Ms},
    {"captureP50Ms", &message::captureP50Ms},
    {"captureP95Ms", &message::captureP95Ms},
    {"captureMaxMs", &message::captureMaxMs},
    {"captureLongGaps", &message::captureLongGaps},
    {"captureFrames", &message::captureFrames},
    {"captureGapValuesMs", &message::captureGapValuesMs},
    {"error", &message::error},
}};

bool ReadNumber(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return std::isfinite(out);
}

bool Read(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool Read(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool Read(const Json& v, std::optional<bool>& out) {
  bool b = false;
  if (!Read(v, b)) return false;
  out = b;
  return true;
}
bool Read(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}
bool Read(const Json& v, uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<uint64_t>();
  return true;
}
bool Read(const Json& v, double& out) { return ReadNumber(v, out); }
bool Read(const Json& v, std::vector<double>& out) {
  if (!v.is_array()) return false;
  std::vector<double> values;
  values.reserve(v.size());
  for (const Json& e : v) {
    double d = 0;
    if (!ReadNumber(e, d)) return false;
    values.push_back(d);
  }
  out = std::move(values);
  return true;
}

bool IsSet(const std::string& v) { return !v.empty(); }
bool IsSet(const std::optional<bool>& v) { return v.has_value(); }
bool IsSet(uint64_t v) { return v != 0; }
template <typename T>
bool IsSet(const T&) {
  return true;
}

void Put(nlohmann::ordered_json& out, std::string_view key, const std::optional<bool>& v) {
  out[std::string(key)] = *v;
}
template <typename T>
void Put(nlohmann::ordered_json& out, std::string_view key, const T& v) {
  out[std::string(key)] = v;
}

}  // namespace

base::Result<message> DecodeMessage(const Json& object) {
  if (!object.is_object()) return base::Fail(ErrUnreadableRecord);
  message record;
  for (const Member& m : kMembers) {
    auto it = object.find(m.key);
    if (it == object.end() || it->is_null()) continue;
    bool ok = std::visit([&](auto field) { return Read(*it, record.*field); }, m.field);
    if (!ok) return base::Fail(ErrUnreadableRecord);
  }
  return record;
}

base::Result<message> ParseMessage(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return base::Fail(ErrUnreadableRecord);
  return DecodeMessage(parsed);
}

std::string EncodeMessage(const message& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Member& m : kMembers) {
    std::visit(
        [&](auto field) {
          const auto& v = record.*field;
          if (!m.only_when_set || IsSet(v)) Put(out, m.key, v);
        },
        m.field);
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace control
