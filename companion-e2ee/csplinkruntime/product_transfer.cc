// Whole files between this machine and the Companion: one canonical call tells the Companion what
// to expect or what to send, and the bulk controller of the same channel carries the bytes,
// hashed and verified end to end. The local path never reaches the Companion, and a download is
// accepted only as the file the Companion's own manifest named, verified in the receive store.

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cspbulk/controller.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace csplinkruntime {
namespace {

using jsonrecord::Tree;
using linkapi::Result;

constexpr std::string_view kArgumentsInvalid = "ARGUMENTS_INVALID";
constexpr std::string_view kTransferUnknown = "TRANSFER_OUTCOME_UNKNOWN";
constexpr std::string_view kTransferUnavailable = "TRANSFER_UNAVAILABLE";
constexpr std::string_view kCancelCode = "caller_cancelled";
constexpr std::chrono::seconds kCancelBound{1};

const base::Error& ErrManifest = base::Sentinel("authenticated download manifest rejected");
const base::Error& ErrDigest = base::Sentinel("authenticated download digest rejected");
const base::Error& ErrBounds = base::Sentinel("authenticated download bounds rejected");

Result failed(const linkapi::Call& call, std::string_view code, std::string_view message,
              std::string_view effect = linkapi::kEffectNotExecuted) {
  return linkapi::Failed(call.request_id, code, message, false, effect);
}

// The manifest members of a completed download's result; everything else in it is the caller's.
struct manifestMembers {
  std::string transfer_ref;
  std::string direction;
  uint64_t size = 0;
  std::string sha256;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transfer_ref", &manifestMembers::transfer_ref),
      jsonrecord::Member("direction", &manifestMembers::direction),
      jsonrecord::Member("size", &manifestMembers::size),
      jsonrecord::Member("sha256", &manifestMembers::sha256),
  };
};

// An agent's argument object as generic values, or nothing when the text holds no object.
std::optional<Tree> argumentObject(std::string_view text) {
  if (!linkapi::ValidJSON(text)) return std::nullopt;
  base::Result<Tree> tree = jsonrecord::ParseFirstValue(text);
  if (!tree || !tree->is_object()) return std::nullopt;
  return std::move(*tree);
}

// A generic value as it is sent on: keys in ascending byte order and every number a double, as a
// decoder of generic JSON values leaves them. Nothing when it nests deeper than a call may.
std::optional<Tree> wireValue(const Tree& value, size_t depth = 0) {
  if (depth > jsonrecord::kMaxDepth) return std::nullopt;
  if (value.is_object()) {
    std::vector<std::pair<std::string, const Tree*>> members;
    for (const auto& [name, member] : value.items()) members.emplace_back(name, &member);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Tree out = Tree::object();
    for (const auto& [name, member] : members) {
      std::optional<Tree> converted = wireValue(*member, depth + 1);
      if (!converted) return std::nullopt;
      out[name] = std::move(*converted);
    }
    return out;
  }
  if (value.is_array()) {
    Tree out = Tree::array();
    for (const Tree& element : value) {
      std::optional<Tree> converted = wireValue(element, depth + 1);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return out;
  }
  if (value.is_number()) return Tree(value.get<double>());
  return value;
}

std::optional<std::string> encodeWire(const Tree& object) {
  std::optional<Tree> wire = wireValue(object);
  if (!wire) return std::nullopt;
  return jsonrecord::EncodeConventional(*wire);
}

std::string textMember(const Tree& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

base::Result<cspbulk::Manifest> downloadManifest(std::string_view result,
                                                 std::string_view transfer_ref) {
  manifestMembers m;
  if (!jsonrecord::ReadLenient(result, m) || m.transfer_ref != transfer_ref ||
      m.direction != "download") {
    return base::Fail(ErrManifest);
  }
  std::optional<base::Bytes> digest = base::HexDecode(m.sha256);
  if (!digest || digest->size() != 32) {
    if (digest) base::Wipe(*digest);
    return base::Fail(ErrDigest);
  }
  cspbulk::Manifest manifest{.TransferID = std::string(transfer_ref),
                             .Direction = cspbulk::kDownload,
                             .TotalSize = m.size,
                             .SHA256 = std::move(*digest)};
  if (!manifest.Validate(kProductTransferMaximum)) return base::Fail(ErrBounds);
  return manifest;
}

std::string augmentTransferResult(std::string_view result,
                                  const std::vector<std::pair<std::string, std::string>>& members) {
  Tree object = argumentObject(result).value_or(Tree::object());
  for (const auto& [name, value] : members) object[name] = value;
  return encodeWire(object).value_or("{}");
}

linkapi::Result ProductSession::upload(const base::Context& ctx, const linkapi::Call& call) {
  std::optional<Tree> arguments = argumentObject(call.arguments.text);
  const std::string local_path = arguments ? textMember(*arguments, "local_path") : "";
  if (ctx.Done() || call.request_id.empty() || !arguments || local_path.empty() ||
      textMember(*arguments, "path").empty()) {
    return failed(call, kArgumentsInvalid, "local_path and path are required");
  }
  base::Result<std::string> id = nextProductRequestID();
  if (!id) return failed(call, "RANDOM_UNAVAILABLE", "transfer identity unavailable");
  const std::string transfer_ref = "transfer:" + *id;

  base::Result<std::unique_ptr<cspbulk::PreparedFile>> prepared =
      cspbulk::PrepareFile(local_path, transfer_ref, cspbulk::kUpload, kProductTransferMaximum);
  if (!prepared) return failed(call, "TRANSFER_SOURCE_REJECTED", prepared.error().Message());
  std::unique_ptr<cspbulk::PreparedFile> file = std::move(*prepared);
  const cspbulk::Manifest manifest = file->manifest();

  // The caller's other members go to the Companion as they are, so the four that the session
  // vouches for are set in the caller's own object rather than in a record of ours.
  (*arguments)["local_path"] = "<controller-local>";
  (*arguments)["transfer_ref"] = transfer_ref;
  (*arguments)["size"] = manifest.TotalSize;
  (*arguments)["sha256"] = base::HexEncode(manifest.SHA256);
  std::optional<std::string> bound = encodeWire(*arguments);
  if (!bound) {
    (void)file->Close();
    return failed(call, kArgumentsInvalid, "upload arguments could not be bound");
  }
  linkapi::Call sent = call;
  sent.arguments.text = std::move(*bound);

  base::Result<productTransport> transport = applicationTransportForCall(sent);
  if (!transport || !transport->bulk) {
    (void)file->Close();
    return failed(call, "APPLICATION_TRANSPORT_FAILED", "bulk application transport unavailable");
  }
  linkapi::Result answer = callRemoteWithApplication(ctx, transport->client, sent);
  if (answer.state != linkapi::kStateCompleted) {
    (void)file->Close();
    return answer;
  }
  // The Companion is ready to receive; the stream owns and closes the file from here on.
  const base::Status streamed = transport->bulk->Stream(ctx, std::move(file));
  (void)transport->bulk->Release(transfer_ref);
  if (!streamed) {
    return failed(call, kTransferUnknown,
                  "upload ended before verified publication was acknowledged",
                  linkapi::kEffectUnknown);
  }
  answer.result.text = augmentTransferResult(answer.result.text,
                                             {{"state", "verified"}, {"local_path", local_path}});
  return answer;
}

linkapi::Result ProductSession::download(const base::Context& ctx, const linkapi::Call& call) {
  std::optional<Tree> arguments = argumentObject(call.arguments.text);
  if (ctx.Done() || call.request_id.empty() || !arguments ||
      textMember(*arguments, "path").empty()) {
    return failed(call, kArgumentsInvalid, "path is required");
  }
  base::Result<std::string> id = nextProductRequestID();
  if (!id) return failed(call, "RANDOM_UNAVAILABLE", "transfer identity unavailable");
  const std::string transfer_ref = "transfer:" + *id;

  (*arguments)["transfer_ref"] = transfer_ref;
  std::optional<std::string> bound = encodeWire(*arguments);
  if (!bound) return failed(call, kArgumentsInvalid, "download arguments could not be bound");
  linkapi::Call sent = call;
  sent.arguments.text = std::move(*bound);

  base::Result<productTransport> transport = applicationTransportForCall(sent);
  if (!transport || !transport->bulk) {
    return failed(call, "APPLICATION_TRANSPORT_FAILED", "bulk application transport unavailable");
  }
  cspbulk::Controller& bulk = *transport->bulk;
  linkapi::Result answer = callRemoteWithApplication(ctx, transport->client, sent);
  if (answer.state != linkapi::kStateCompleted) return answer;

  base::Result<cspbulk::Manifest> manifest = downloadManifest(answer.result.text, transfer_ref);
  if (!manifest) {
    return failed(call, "APPLICATION_RESPONSE_INVALID", manifest.error().Message(),
                  linkapi::kEffectUnknown);
  }
  if (base::Status expected = bulk.ExpectIncoming(*manifest); !expected) {
    return failed(call, kTransferUnavailable, expected.error().Message());
  }
  if (!bulk.SendReady(ctx, *manifest)) {
    (void)bulk.Release(transfer_ref);
    return failed(call, kTransferUnknown, "download readiness could not be delivered",
                  linkapi::kEffectUnknown);
  }
  base::Result<cspbulk::Progress> progress = bulk.Wait(ctx, transfer_ref);
  if (!progress || progress->State != cspbulk::kVerified) {
    // The caller may have gone; the Companion still hears why within its own short bound.
    auto [bounded, cancel] =
        continuous::WithTimeout(*clock_, base::Context::Background(), kCancelBound);
    (void)bulk.Cancel(bounded, transfer_ref, std::string(kCancelCode));
    cancel();
    return failed(call, kTransferUnknown, "download did not reach verified local storage",
                  linkapi::kEffectUnknown);
  }
  base::Result<std::string> path = bulk.VerifiedPath(transfer_ref);
  if (!path) {
    return failed(call, kTransferUnavailable, "verified local download is unavailable",
                  linkapi::kEffectUnknown);
  }
  answer.result.text =
      augmentTransferResult(answer.result.text, {{"state", "verified"}, {"local_path", *path}});
  return answer;
}

}  // namespace csplinkruntime
