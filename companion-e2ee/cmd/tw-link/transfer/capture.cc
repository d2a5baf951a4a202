/*
 * Takes one picture through a requester callback and leaves it as a new owner-only file plus one
 * JSON summary line. The order is fixed: discovery, catalog, capture, chunked reads, digest check,
 * file write, release, summary; a failure ends the run at that step. Calls share one helper that
 * draws a fresh request ID and tells a requester error from a reply that does not hold up. Once
 * the metadata is accepted, a scope guard owns the release, so the early returns after it need no
 * cleanup of their own. The session entry point adapts a session to the same callback.
 */
#include "companion-e2ee/cmd/tw-link/transfer/capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/hash.h"
#include "base/timestamp.h"
#include "base/unique_fd.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifact_store.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifacts.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/internal/ownerfile/platform.h"

namespace twlink {

namespace {

// The tests compare several of these messages word for word, and separate errors per step let the
// message tell how far a run got.
inline const base::Error& ErrNoSession = base::Sentinel("Link application session unavailable");
inline const base::Error& ErrUnsupportedRequest =
    base::Sentinel("unsupported in-process capture request");
inline const base::Error& ErrDiscovery =
    base::Sentinel("authenticated discovery does not expose the required capture operations");
inline const base::Error& ErrCatalog =
    base::Sentinel("authenticated artifact catalog is incomplete");
inline const base::Error& ErrMetadata =
    base::Sentinel("capture returned invalid artifact metadata");
inline const base::Error& ErrChunkBinding = base::Sentinel("artifact chunk binding rejected");
inline const base::Error& ErrChunkData = base::Sentinel("artifact chunk data rejected");
inline const base::Error& ErrIntegrity = base::Sentinel("captured image integrity check failed");
inline const base::Error& ErrRelease = base::Sentinel("captured artifact release rejected");
inline const base::Error& ErrRequestID = base::Sentinel("capture request ID unavailable");
inline const base::Error& ErrOutputPath = base::Sentinel("capture output path rejected");
inline const base::Error& ErrOutputExists = base::Sentinel("capture output already exists");

// Upper limit for the length of one read; the last read of a picture is usually shorter.
constexpr int64_t kChunk = 262144;
// 32 MiB, inclusive. It bounds the buffer reserved from the size a reply announces, and together
// with kChunk it caps one picture at 128 reads.
constexpr int64_t kMaxImage = 33554432;

// Result and Context stay as raw JSON text: the shape of Result depends on the operation, and
// Context is both checked and later copied into the summary.
struct callResponse {
  std::string RequestID;
  std::string State;
  jsonrecord::Raw Result;
  jsonrecord::Raw Context;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &callResponse::RequestID),
      jsonrecord::Member("state", &callResponse::State),
      jsonrecord::Member("result", &callResponse::Result),
      jsonrecord::Member("context_delta", &callResponse::Context),
  };
};

struct captureContext {
  // Optional so that a null or absent revision can be told from revision 0, which is accepted.
  std::optional<uint64_t> state_revision;
  std::string observed_at;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state_revision", &captureContext::state_revision),
      jsonrecord::Member("observed_at", &captureContext::observed_at),
  };
};

// The canonical call bodies, each with its own arguments record.
struct catalogArguments {
  std::string catalog;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("catalog", &catalogArguments::catalog)};
};
struct cameraArguments {
  std::string format;
  int64_t max_age_ms = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("format", &cameraArguments::format),
      jsonrecord::Member("max_age_ms", &cameraArguments::max_age_ms)};
};
// readArtifact keeps this record after sending it, because the reply has to repeat all three
// values.
struct readArguments {
  std::string artifact_ref;
  int64_t offset = 0;
  int64_t length = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &readArguments::artifact_ref),
      jsonrecord::Member("offset", &readArguments::offset),
      jsonrecord::Member("length", &readArguments::length)};
};
struct releaseArguments {
  std::string artifact_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &releaseArguments::artifact_ref)};
};

// The members are declared in alphabetical order, which is the order they are written in.
// Designated initializers follow declaration order too, so a new member goes in its sorted place
// here, in kMembers and where the summary is filled.
struct captureSummary {
  // True by default because a summary is built only after the Mobile has accepted the release.
  bool artifact_released = true;
  int64_t capture_ms = 0;
  // Holds the text of the capture reply's context. Rebuilding it from captureContext would drop
  // whatever members that record does not name.
  jsonrecord::Verbatim context_delta;
  std::string media_type;
  std::string output;
  std::string sha256;
  int64_t size = 0;
  std::string state = "completed";
  int64_t total_ms = 0;
  int64_t transfer_ms = 0;
  int64_t write_verify_ms = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_released", &captureSummary::artifact_released),
      jsonrecord::Member("capture_ms", &captureSummary::capture_ms),
      jsonrecord::Member("context_delta", &captureSummary::context_delta),
      jsonrecord::Member("media_type", &captureSummary::media_type),
      jsonrecord::Member("output", &captureSummary::output),
      jsonrecord::Member("sha256", &captureSummary::sha256),
      jsonrecord::Member("size", &captureSummary::size),
      jsonrecord::Member("state", &captureSummary::state),
      jsonrecord::Member("total_ms", &captureSummary::total_ms),
      jsonrecord::Member("transfer_ms", &captureSummary::transfer_ms),
      jsonrecord::Member("write_verify_ms", &captureSummary::write_verify_ms),
  };
};

// Serializes in two passes: the arguments become JSON text first, and that text is then embedded
// in the call, so the call record needs no knowledge of the argument types.
template <typename Arguments>
std::string callBody(const std::string& id, std::string_view operation, const Arguments& args) {
  linkapi::Call call{.request_id = id, .operation = std::string(operation)};
  call.arguments.text = jsonrecord::WriteConventional(args);
  return jsonrecord::WriteConventional(call);
}

// The accepted response of one call, with the raw text beside it; a call error as it came.
struct accepted {
  std::string raw;
  // Empty when the reply arrived but failed a check in call(); each caller then reports the error
  // that fits its own step.
  std::optional<callResponse> response;
};

// Fails only when no ID could be made or the requester itself failed. A reply that came back but
// is malformed, carries another ID, is not completed or lacks a valid context is returned as a
// success with an empty response, so callers must test both levels.
template <typename Arguments>
base::Result<accepted> call(const captureRequester& requester, std::string_view operation,
                            const Arguments& args) {
  auto id = captureRequestID();
  if (!id) return base::Fail(id.error());
  auto raw = requester("POST", "/v1/calls", callBody(*id, operation, args));
  if (!raw) return base::Fail(raw.error());
  accepted out{.raw = *raw};
  callResponse r;
  // The ID comparison ties the reply to this very call; without it, the answer to an earlier call
  // could pass for this one.
  if (jsonrecord::ReadLenient(*raw, r) && r.RequestID == *id && r.State == "completed" &&
      validCaptureContext(r.Context.text)) {
    out.response = std::move(r);
  }
  return out;
}

// Clock readings are divided by 1000000 and truncated, so 1999999 gives 1. A failed reading yields
// 0 rather than an error, because the figures serve the summary alone and should not spoil a
// finished capture.
int64_t millisSince(continuous::Clock& clock, int64_t start) {
  auto now = clock.Now();
  return now ? (*now - start) / 1000000 : 0;
}

// Checked before the size is used to reserve memory or drive the read loop. The digest is tested
// for length only; its content is settled by the comparison after the transfer.
bool validArtifact(const capturedArtifact& a) {
  return !a.artifact_ref.empty() && a.media_type == "image/jpeg" && a.size >= 1 &&
         a.size <= kMaxImage && a.sha256.size() == 64;
}

// Reads the picture in chunks into one buffer of the announced size.
base::Result<std::string> readArtifact(const captureRequester& requester,
                                       const capturedArtifact& artifact) {
  std::string image;
  // The cast and the reservation rely on validArtifact having limited size to 1 through kMaxImage.
  image.reserve(static_cast<size_t>(artifact.size));
  // For 600000 bytes the offsets are 0, 262144 and 524288, with lengths 262144, 262144 and 75712.
  // The reads run one after another, so appending keeps the bytes in place.
  for (int64_t offset = 0; offset < artifact.size; offset += kChunk) {
    readArguments args{.artifact_ref = artifact.artifact_ref,
                       .offset = offset,
                       .length = std::min(artifact.size - offset, kChunk)};
    auto got = call(requester, "artifact_read", args);
    if (!got) return base::Fail(got.error());
    artifactChunk chunk;
    // The reply must name the same artifact, offset and length as the request, or a chunk from
    // elsewhere in the picture could be appended here.
    if (!got->response || !jsonrecord::ReadLenient(got->response->Result.text, chunk) ||
        chunk.artifact_ref != args.artifact_ref || chunk.offset != args.offset ||
        chunk.length != args.length) {
      return base::Fail(ErrChunkBinding);
    }
    // The length field was only the reply's claim; the decoded byte count is compared as well, so
    // that a short chunk cannot shift everything after it.
    auto data = base::Base64Decode(chunk.data_base64);
    if (!data || static_cast<int64_t>(data->size()) != args.length) {
      return base::Fail(ErrChunkData);
    }
    image.append(data->begin(), data->end());
  }
  return image;
}

// Callers pass the name with its JSON quotes, so a search for "artifact" does not match
// "artifact_read". It is a plain text search and does not look at where in the document the name
// stands.
bool contains(std::string_view text, std::string_view quoted) {
  return text.find(quoted) != std::string_view::npos;
}

// Writes every byte, retrying short writes.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write has consumed nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too; otherwise the loop could spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<std::string> captureRequestID() {
  auto token = guiRandomToken(18);
  if (!token) return base::Fail(ErrRequestID);
  return "capture-" + *token;
}

// The text must parse, carry a revision and hold a timestamp that parses. call() applies this to
// every reply, so a release or a chunk without a valid context is turned down just as a capture
// is.
bool validCaptureContext(std::string_view context) {
  captureContext c;
  if (context.empty() || !jsonrecord::ReadLenient(context, c)) return false;
  return c.state_revision.has_value() && base::ParseTimestamp(c.observed_at).has_value();
}

// Acceptance rests on the checks in call(); the content of the result is not read.
base::Status releaseCapturedArtifactChecked(const captureRequester& requester,
                                            std::string_view reference) {
  auto got =
      call(requester, "artifact_release", releaseArguments{.artifact_ref = std::string(reference)});
  if (!got) return base::Fail(got.error());
  if (!got->response) return base::Fail(ErrRelease);
  return base::Ok();
}

base::Status writeCapturedImage(const std::string& path, std::string_view data) {
  std::string clean = ownerfile::cleanPath(path);
  auto [dir, name] = ownerfile::splitPath(clean);
  // An empty path also ends up here as ".". An embedded NUL is refused because the system calls
  // take c_str() and would act on the part before it.
  if (clean == "." || name == "." || clean.find('\0') != std::string::npos) {
    return base::Fail(ErrOutputPath);
  }
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link at the path counts as existing
  // output.
  if (lstat(clean.c_str(), &st) == 0) return base::Fail(ErrOutputExists);
  // Errors other than a missing entry, such as a directory that may not be searched, leave it
  // unknown whether something is there, so the write stops.
  if (errno != ENOENT)
    return base::Fail(base::Error(std::string("stat ") + clean + ": " + strerror(errno)));
  auto token = guiRandomToken(12);
  if (!token) return base::Fail(token.error());
  // The temporary file sits in the output's own directory, so the final move stays within one
  // directory. The slash test keeps a root directory from producing "//".
  std::string temp = dir + (dir.ends_with('/') ? "" : "/") + ".tw-capture-" + *token;
  // O_EXCL makes the open fail if the random name is already taken, so no other file is written
  // into.
  base::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Fail(base::Error("create " + temp + ": " + strerror(errno)));
  // Removes the temporary name on each return below. It also runs after the move, when the unlink
  // normally finds nothing, and its result is ignored.
  struct removeTemp {
    const std::string& p;
    ~removeTemp() { (void)unlink(p.c_str()); }
  } removing{temp};
  // The mode given to open is narrowed by the umask; fchmod sets exactly 0600.
  if (fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), data)) {
    return base::Fail(base::Error("write " + temp + ": " + strerror(errno)));
  }
  // Synced and closed before the move, so that an error reported late by either call still
  // prevents the picture from appearing under its final name.
  if (fsync(fd.get()) != 0) return base::Fail(base::Error("sync " + temp + ": " + strerror(errno)));
  if (fd.Close() != 0) return base::Fail(base::Error("close " + temp + ": " + strerror(errno)));
  // A file that appeared at the path meanwhile stays, and the move fails.
  return moveNoReplace(temp, clean);
}

// Target and format are unnamed because nothing below reads them: the camera is asked for "jpeg"
// in every case.
base::Status captureWithRequester(const captureRequester& requester, std::string_view,
                                  std::string_view, const std::string& output, base::Writer& out,
                                  continuous::Clock& clock) {
  auto start = clock.Now();
  if (!start) return base::Fail(start.error());
  auto discovery = requester("GET", "/v1/discovery", "");
  // A failed discovery request and a document without the two names give the same error.
  if (!discovery || !contains(*discovery, "\"mobile_camera_capture\"") ||
      !contains(*discovery, "\"artifact\"")) {
    return base::Fail(ErrDiscovery);
  }
  // Reading and releasing are confirmed before the camera is used, so no picture is taken that
  // could not be fetched or given back.
  auto catalog = call(requester, "catalog_get", catalogArguments{.catalog = "artifact"});
  if (!catalog || !catalog->response || !contains(catalog->raw, "\"artifact_read\"") ||
      !contains(catalog->raw, "\"artifact_release\"")) {
    return base::Fail(ErrCatalog);
  }
  auto before_capture = clock.Now();
  if (!before_capture) return base::Fail(before_capture.error());
  auto taken = call(requester, "mobile_camera_capture", cameraArguments{.format = "jpeg"});
  if (!taken) return base::Fail(taken.error());
  const int64_t capture_ms = millisSince(clock, *before_capture);
  capturedArtifact artifact;
  // A rejected description returns before the guard below exists, so no release call is sent for
  // it.
  if (!taken->response || !jsonrecord::ReadLenient(taken->response->Result.text, artifact) ||
      !validArtifact(artifact)) {
    return base::Fail(ErrMetadata);
  }

  // From here the artifact is released on every way out.
  bool released = false;
  // Holds references, so artifact and released must be declared before it and outlive it. It reads
  // released at destruction, and its own release result is dropped in favour of the error already
  // being returned.
  struct releaseOnExit {
    const captureRequester& requester;
    const std::string& ref;
    const bool& released;
    ~releaseOnExit() {
      if (!released) (void)releaseCapturedArtifactChecked(requester, ref);
    }
  } releasing{requester, artifact.artifact_ref, released};

  auto before_read = clock.Now();
  if (!before_read) return base::Fail(before_read.error());
  auto image = readArtifact(requester, artifact);
  if (!image) return base::Fail(image.error());
  const int64_t transfer_ms = millisSince(clock, *before_read);
  // Taken before the digest check, so write_verify_ms covers hashing as well as writing the file.
  auto before_write = clock.Now();
  if (!before_write) return base::Fail(before_write.error());
  // The digest runs over the assembled picture, before anything touches the disk, so a damaged
  // transfer leaves no file behind.
  if (static_cast<int64_t>(image->size()) != artifact.size ||
      !mcpSameDigest(base::HexEncode(primitives::Sha256(base::AsBytes(*image))), artifact.sha256)) {
    return base::Fail(ErrIntegrity);
  }
  if (auto written = writeCapturedImage(output, *image); !written) return written;
  const int64_t write_verify_ms = millisSince(clock, *before_write);
  // A refused release fails the whole capture, so the file just written is removed again. Since
  // released is still false, the guard then sends a second release on the way out.
  if (auto release = releaseCapturedArtifactChecked(requester, artifact.artifact_ref); !release) {
    (void)unlink(ownerfile::cleanPath(output).c_str());
    return release;
  }
  // Set only after acceptance; from here on a failing summary write neither repeats the release
  // nor removes the file.
  released = true;

  captureSummary summary{.capture_ms = capture_ms,
                         .context_delta = {taken->response->Context.text},
                         .media_type = artifact.media_type,
                         .output = output,
                         .sha256 = artifact.sha256,
                         .size = artifact.size,
                         .total_ms = millisSince(clock, *start),
                         .transfer_ms = transfer_ms,
                         .write_verify_ms = write_verify_ms};
  std::string line = jsonrecord::WriteConventional(summary) + "\n";
  base::IoResult wrote = out.Write(base::AsBytes(line));
  if (wrote.err) return base::Fail(*wrote.err);
  return base::Ok();
}

base::Status captureWithApplication(linkApplicationSession* session, std::string_view target,
                                    std::string_view format, const std::string& output,
                                    base::Writer& out,
                                    const std::shared_ptr<continuous::Clock>& clock) {
  // Reported before the checks, which would word a missing session as a discovery without the
  // capture operations.
  if (session == nullptr) return base::Fail(ErrNoSession);
  // Maps the two request forms onto the session and refuses others. The pointer is captured bare,
  // which suffices because the requester is used only during the call below.
  captureRequester requester = [session](std::string_view method, std::string_view path,
                                         std::string_view body) -> base::Result<std::string> {
    if (method == "GET" && path == "/v1/discovery") return session->DiscoveryJSON();
    if (method == "POST" && path == "/v1/calls") {
      return session->CallJSON(base::Context::Background(), body);
    }
    return base::Fail(ErrUnsupportedRequest);
  };
  // Without a clock from the caller, the system clock is used.
  auto& c = clock ? *clock : *continuous::SystemClock();
  return captureWithRequester(requester, target, format, output, out, c);
}

}  // namespace twlink
