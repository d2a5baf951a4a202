/*
 * Plays a phone camera that holds one picture under one artifact reference. Call() unwraps a call
 * record and hands its operation and arguments to Result(), which records them, raises the
 * revision and asks answer() for the JSON text. An empty string from answer() becomes an absent
 * value in Result() and the state "failed" in Call(). The mutex guards the call list, the held
 * flag and the revision, while the picture and the faults are const and read without it. A capture
 * must come before artifact_stat, which refuses while nothing is held.
 */
#include "testing/linkendpoint/mobile_camera.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/hash.h"

namespace linkendpoint {

namespace {

constexpr std::string_view kReference = "artifact-camera-1";

struct callRecord {
  std::string request_id;
  std::string operation;
  jsonrecord::Raw arguments;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &callRecord::request_id),
      jsonrecord::Member("operation", &callRecord::operation),
      jsonrecord::Member("arguments", &callRecord::arguments),
  };
};

struct readRecord {
  std::string artifact_ref;
  int64_t offset = 0;
  int64_t length = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &readRecord::artifact_ref),
      jsonrecord::Member("offset", &readRecord::offset),
      jsonrecord::Member("length", &readRecord::length),
  };
};

struct contextRecord {
  int64_t state_revision = 0;
  std::string observed_at = "2026-12-17T09:00:00.250Z";
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state_revision", &contextRecord::state_revision),
      jsonrecord::Member("observed_at", &contextRecord::observed_at),
  };
};

struct resultRecord {
  std::string request_id;
  std::string state;
  // A refused call leaves this empty, and kOmitEmpty then keeps the member out of the written
  // text.
  jsonrecord::Verbatim result;
  contextRecord context_delta;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &resultRecord::request_id),
      jsonrecord::Member("state", &resultRecord::state),
      jsonrecord::Member("result", &resultRecord::result, jsonrecord::kOmitEmpty),
      jsonrecord::Member("context_delta", &resultRecord::context_delta),
  };
};

struct artifactRecord {
  std::string artifact_ref;
  std::string media_type = "image/jpeg";
  int64_t size = 0;
  std::string sha256;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &artifactRecord::artifact_ref),
      jsonrecord::Member("media_type", &artifactRecord::media_type),
      jsonrecord::Member("size", &artifactRecord::size),
      jsonrecord::Member("sha256", &artifactRecord::sha256),
  };
};

struct chunkRecord {
  std::string artifact_ref;
  int64_t offset = 0;
  int64_t length = 0;
  std::string data_base64;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &chunkRecord::artifact_ref),
      jsonrecord::Member("offset", &chunkRecord::offset),
      jsonrecord::Member("length", &chunkRecord::length),
      jsonrecord::Member("data_base64", &chunkRecord::data_base64),
  };
};

}  // namespace

std::string MobileCamera::DiscoveryJSON() const {
  return R"({"operations":[{"operation":"mobile_camera_capture"},{"operation":"catalog_get"}],)"
         R"("catalogs":["artifact"]})";
}

std::string MobileCamera::Call(std::string_view text) {
  // A text that yields no known operation is still recorded and answered, with the state "failed".
  callRecord call;
  (void)jsonrecord::ReadLenient(text, call);
  resultRecord out{.request_id = call.request_id, .state = "completed"};
  {
    // Result() raises the revision later, so the value it will reach is stated here: at revision 0
    // the first call reports 1. The lock ends with this block because Result() takes the same
    // non-recursive mutex.
    std::lock_guard lock(mu_);
    out.context_delta.state_revision = revision_ + 1;
  }
  std::optional<std::string> result = Result(call.operation, call.arguments.text);
  if (result) {
    out.result.text = std::move(*result);
  } else {
    out.state = "failed";
  }
  return jsonrecord::Write(out);
}

std::optional<std::string> MobileCamera::Result(std::string_view operation,
                                                std::string_view arguments) {
  {
    // Recording comes before the answer, so refused and unknown operations count too. The block
    // releases mu_ before answer(), which locks it again for some operations.
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(operation), std::string(arguments)});
    ++revision_;
  }
  std::string result = answer(std::string(operation), std::string(arguments));
  // Empty can stand for a refusal because each real answer is a JSON object and has at least its
  // braces.
  if (result.empty()) return std::nullopt;
  return result;
}

std::string MobileCamera::answer(const std::string& operation, const std::string& arguments) {
  if (operation == "catalog_get") {
    return R"({"catalog":"artifact","operations":["artifact_read","artifact_release"]})";
  }
  if (operation == "mobile_camera_capture" || operation == "artifact_stat") {
    std::lock_guard lock(mu_);
    if (operation == "mobile_camera_capture") {
      held_ = true;
    } else {
      readRecord r;
      if (!jsonrecord::ReadLenient(arguments, r) || r.artifact_ref != kReference || !held_) {
        return "";
      }
    }
    // A fault size of 0 or more replaces the true one, so 0 announces an empty picture and -1
    // keeps the real size. The digest is hashed from the picture unless a fault names another.
    artifactRecord a{
        .artifact_ref = std::string(kReference),
        .size = faults_.size >= 0 ? faults_.size : static_cast<int64_t>(picture_.size()),
        .sha256 = faults_.sha256.empty()
                      ? base::HexEncode(primitives::Sha256(base::AsBytes(picture_)))
                      : faults_.sha256};
    return jsonrecord::Write(a);
  }
  if (operation == "artifact_read") {
    readRecord r;
    // The sign tests come before the cast, which would turn -1 into a huge size_t. With a 10-byte
    // picture offset 10 passes and yields no data, while 11 is refused, as substr() would throw
    // for it.
    if (!jsonrecord::ReadLenient(arguments, r) || r.artifact_ref != kReference || r.offset < 0 ||
        r.length < 0 || static_cast<size_t>(r.offset) > picture_.size()) {
      return "";
    }
    std::string data =
        picture_.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.length));
    // The announced length stays the requested one, so a 4-byte read carries 3 bytes under length
    // 4. pop_back() on an empty string would be undefined.
    if (faults_.short_chunk && !data.empty()) data.pop_back();
    chunkRecord c{.artifact_ref = r.artifact_ref,
                  .offset = r.offset + faults_.chunk_offset_shift,
                  .length = r.length,
                  .data_base64 = base::Base64Encode(base::AsBytes(data))};
    return jsonrecord::Write(c);
  }
  if (operation == "artifact_release") {
    // A refused release leaves held_ alone, so after a capture Held() goes on reporting the
    // artifact as held.
    if (faults_.refuse_release) return "";
    std::lock_guard lock(mu_);
    held_ = false;
    return R"({"released":true})";
  }
  return "";
}

std::vector<MobileCamera::Seen> MobileCamera::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool MobileCamera::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace linkendpoint
