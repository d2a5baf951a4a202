/*
 * Carries out the local side of file transfers that a Mobile has prepared, over a pinned HTTPS
 * client. An upload takes two passes: the named file is first measured and hashed so the call can
 * state its size and digest, and once the Mobile's descriptor is back the file is opened and
 * hashed again, sent in pieces and acknowledged. A download streams into a part file, is checked
 * against the descriptor, activated under its final name and then acknowledged. Guards undo an
 * early exit: the activated file is deleted and a cancellation sent. mcpMobileTransferHooks binds
 * these steps to the bridge's requests.
 */
#include "companion-e2ee/cmd/tw-link/transfer/mobile_transfer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/hash.h"
#include "base/primitives/hash_behind.h"
#include "base/unique_fd.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifact_store.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifacts.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/transfer/pinned_transfer_client.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {

namespace {

// Fixed texts that stand in for the underlying cause: a failing open, for example, becomes
// ErrUploadUnavailable without its errno.
inline const base::Error& ErrUploadArguments =
    base::Sentinel("local_path and target_path are required");
inline const base::Error& ErrUploadSource = base::Sentinel("local upload source rejected");
inline const base::Error& ErrUploadUnavailable = base::Sentinel("local upload source unavailable");
inline const base::Error& ErrUploadHash = base::Sentinel("local upload source hash failed");
inline const base::Error& ErrUploadBinding = base::Sentinel("local upload binding rejected");
inline const base::Error& ErrUploadIntegrity =
    base::Sentinel("local upload integrity check failed");
inline const base::Error& ErrUploadChunkHash = base::Sentinel("mobile upload chunk hash failed");
inline const base::Error& ErrUploadExchange = base::Sentinel("mobile upload unavailable");
inline const base::Error& ErrUploadRequest = base::Sentinel("mobile upload request rejected");
inline const base::Error& ErrTransferRequest = base::Sentinel("mobile transfer request rejected");
inline const base::Error& ErrUploadResponse = base::Sentinel("mobile upload response rejected");
inline const base::Error& ErrTransferUnavailable = base::Sentinel("mobile transfer unavailable");
inline const base::Error& ErrTransferResponse = base::Sentinel("mobile transfer response rejected");
inline const base::Error& ErrTransferIntegrity =
    base::Sentinel("mobile transfer integrity check failed");
inline const base::Error& ErrProtection =
    base::Sentinel("unsupported mobile content protection profile");
inline const base::Error& ErrNameUnavailable = base::Sentinel("local transfer name unavailable");
inline const base::Error& ErrFileUnavailable = base::Sentinel("local transfer file unavailable");
inline const base::Error& ErrResource =
    base::Sentinel("verified mobile transfer resource unavailable");
inline const base::Error& ErrAckUnavailable =
    base::Sentinel("mobile transfer acknowledgement unavailable");
inline const base::Error& ErrAckFailed = base::Sentinel("mobile transfer acknowledgement failed");

// Upper bound on how much of the answer to one PUT is read; sendPieces discards those bytes and
// judges the answer by its status.
constexpr size_t kMaxAnswerBody = 65536;

// What the agent passes in. local_path stays on this side: prepareMCPMobileUpload hands it back
// separately and does not copy it into uploadCallArguments.
struct uploadArguments {
  std::string local_path;
  std::string target_path;
  std::string suggested_filename;
  std::string expected_existing_sha256;
  int64_t ttl_seconds = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("local_path", &uploadArguments::local_path),
      jsonrecord::Member("target_path", &uploadArguments::target_path),
      jsonrecord::Member("suggested_filename", &uploadArguments::suggested_filename),
      jsonrecord::Member("expected_existing_sha256", &uploadArguments::expected_existing_sha256),
      jsonrecord::Member("ttl_seconds", &uploadArguments::ttl_seconds),
  };
};

// What goes to the Mobile in place of uploadArguments: the local path is gone, and the size and
// digest measured here are added. The optional members are left out when empty, so a ttl_seconds
// of 0 is not sent, while size is written even when it is 0 for an empty file.
struct uploadCallArguments {
  std::string target_path;
  int64_t size = 0;
  std::string sha256;
  std::string suggested_filename;
  std::string expected_existing_sha256;
  int64_t ttl_seconds = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("target_path", &uploadCallArguments::target_path),
      jsonrecord::Member("size", &uploadCallArguments::size),
      jsonrecord::Member("sha256", &uploadCallArguments::sha256),
      jsonrecord::Member("suggested_filename", &uploadCallArguments::suggested_filename,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("expected_existing_sha256", &uploadCallArguments::expected_existing_sha256,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("ttl_seconds", &uploadCallArguments::ttl_seconds, jsonrecord::kOmitEmpty),
  };
};

// Summaries, members in ascending key order.
struct downloadSummary {
  std::string local_path;
  std::string sha256;
  int64_t size = 0;
  // Holds as a constant because the summary is only built after the bytes were checked and the
  // acknowledgement succeeded.
  std::string state = "verified";
  std::string transfer_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("local_path", &downloadSummary::local_path),
      jsonrecord::Member("sha256", &downloadSummary::sha256),
      jsonrecord::Member("size", &downloadSummary::size),
      jsonrecord::Member("state", &downloadSummary::state),
      jsonrecord::Member("transfer_ref", &downloadSummary::transfer_ref),
  };
};

// Differs from downloadSummary in having no local_path, since an upload creates no local file.
struct uploadSummary {
  std::string sha256;
  int64_t size = 0;
  std::string state = "verified";
  std::string transfer_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("sha256", &uploadSummary::sha256),
      jsonrecord::Member("size", &uploadSummary::size),
      jsonrecord::Member("state", &uploadSummary::state),
      jsonrecord::Member("transfer_ref", &uploadSummary::transfer_ref),
  };
};

struct ackArguments {
  std::string sha256;
  std::string transfer_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("sha256", &ackArguments::sha256),
      jsonrecord::Member("transfer_ref", &ackArguments::transfer_ref),
  };
};

struct cancelArguments {
  std::string transfer_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transfer_ref", &cancelArguments::transfer_ref),
  };
};

// Lowers ASCII letters only and ignores the locale, which is enough for hex digests: "AB12"
// becomes "ab12".
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Fills `out` completely or fails. pread takes its own offset, so the file position left behind by
// hashing does not matter. An empty `out` succeeds without a read, which the single piece of an
// empty file relies on.
bool readFullAt(int fd, base::MutableByteSpan out, int64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd, out.data() + done, out.size() - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is the end of the file: it became shorter than the size that was checked, so
    // the piece cannot be completed.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends the cancellation on every way out unless the transfer was confirmed.
class cancelUnlessConfirmed {
 public:
  cancelUnlessConfirmed(linkApplicationSession* session, std::string ref,
                        std::shared_ptr<continuous::Clock> clock)
      : session_(session), ref_(std::move(ref)), clock_(std::move(clock)) {}
  // Runs after the return value is made, so the cancellation cannot change the error reported. It
  // does hold up the return until the bounded call ends.
  ~cancelUnlessConfirmed() {
    if (!confirmed_) cancelMCPMobileTransfer(session_, ref_, clock_);
  }
  void confirmed() { confirmed_ = true; }

 private:
  // Borrowed, so it must outlive this guard. Null is allowed, as cancelMCPMobileTransfer then does
  // nothing.
  linkApplicationSession* session_;
  std::string ref_;
  std::shared_ptr<continuous::Clock> clock_;
  bool confirmed_ = false;
};

// The store's texts for a file being written, in the words of a transfer.
base::Error transferFileError(const base::Error& err) {
  constexpr std::string_view kStore = "local artifact ";
  std::string text = err.Message();
  // Swaps the prefix only where it stands at the start: "local artifact x" becomes "local transfer
  // x", and other texts pass unchanged.
  if (text.starts_with(kStore)) text = "local transfer " + text.substr(kStore.size());
  return base::Error(text);
}

// Removes an activated file again unless the transfer came to its end.
struct removeUnlessKept {
  std::string path;
  bool kept = false;
  // An empty path means there is nothing to remove. The result of unlink is ignored because a
  // destructor has no way to report it.
  ~removeUnlessKept() {
    if (!path.empty() && !kept) (void)unlink(path.c_str());
  }
};

linkapi::Call mobileCall(std::string id, std::string_view operation, std::string arguments) {
  linkapi::Call call;
  // The id serves as both request id and idempotency key; it has to be copied here before the next
  // line moves it away.
  call.request_id = id;
  call.idempotency_key = std::move(id);
  call.operation = std::string(operation);
  call.arguments.text = std::move(arguments);
  return call;
}

// Streams the body into the part file and accepts it only if both its length and its digest match
// the transport values of the descriptor. It leaves the file unactivated, so a failure here never
// produces a file under the final name.
base::Status copyBody(const base::Context& ctx, pinnedTransferClient& client, mcpPartFile& file,
                      const mobileTransferDescriptor& d) {
  // Hashed beside the reading and writing: on the reading thread it was a quarter of a large
  // download's time.
  primitives::Sha256Behind digest;
  std::vector<uint8_t> buffer(kMobileCopyBuffer);
  // One byte more than expected, so that an overlong body is noticed without reading all of it.
  // With a TransportSize of 10 the limit is 11: a body of 10 bytes ends with a total of 10, a
  // longer one stops at 11 and fails the comparison below.
  const uint64_t limit = static_cast<uint64_t>(d.TransportSize) + 1;
  uint64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - total));
    auto got = client.ReadBody(ctx, base::MutableByteSpan(buffer.data(), want));
    // A broken exchange is reported as unavailable, any other read error as an integrity failure,
    // which keeps connection trouble apart from a bad body.
    if (!got) {
      return base::Fail(base::Is(got.error(), ErrTransferExchange) ? ErrTransferUnavailable
                                                                   : ErrTransferIntegrity);
    }
    // End of the body. Whether it came too early is decided by the comparison of totals after the
    // loop.
    if (*got == 0) break;
    const base::ByteSpan block(buffer.data(), *got);
    if (!file.Write(block)) return base::Fail(ErrTransferIntegrity);
    digest.Update(block);
    total += *got;
  }
  client.FinishBody();
  if (total != static_cast<uint64_t>(d.TransportSize) ||
      !mcpSameDigest(base::HexEncode(digest.Final()), d.TransportSHA256)) {
    return base::Fail(ErrTransferIntegrity);
  }
  return base::Ok();
}

// Sends the file as consecutive PUT requests, each answered before the next is sent. The caller
// must have checked that MaxChunkBytes is at least 1, as a piece of length 0 would never advance
// the offset. For 10 bytes in pieces of 4 the ranges are "bytes 0-3/10", "bytes 4-7/10" and "bytes
// 8-9/10", answered by 206, 206 and 200.
base::Status sendPieces(const base::Context& ctx, pinnedTransferClient& client, int fd,
                        const mobileTransferDescriptor& d) {
  const int64_t total = d.TransportSize;
  const std::string of_total = "/" + std::to_string(total);
  std::vector<uint8_t> piece;
  int64_t offset = 0;
  do {
    const int64_t length = std::min<int64_t>(d.MaxChunkBytes, total - offset);
    // The piece is read once and its digest taken of exactly the bytes that are sent.
    piece.resize(static_cast<size_t>(length));
    if (!readFullAt(fd, piece, offset)) return base::Fail(ErrUploadChunkHash);
    // The end of a Content-Range is inclusive, hence the -1. An empty file has no last byte, so it
    // takes the form without a range.
    std::string range = total == 0 ? std::string("bytes */0")
                                   : "bytes " + std::to_string(offset) + "-" +
                                         std::to_string(offset + length - 1) + of_total;
    std::string digest = base::HexEncode(primitives::Sha256(piece));
    auto head = client.Send(
        ctx, "PUT", {{"Content-Range", std::move(range)}, {"X-Content-SHA256", std::move(digest)}},
        piece);
    if (!head) return base::Fail(ErrUploadExchange);
    std::vector<uint8_t> sink(kMaxAnswerBody);
    size_t read = 0;
    // Drains the answer before the next request uses the client. Each read starts at the front of
    // the buffer again because the content is not kept; only the count matters, and reading stops
    // at kMaxAnswerBody bytes.
    for (;;) {
      auto got = client.ReadBody(ctx, base::MutableByteSpan(sink.data(), sink.size() - read));
      if (!got) {
        return base::Fail(base::Is(got.error(), ErrTransferExchange) ? ErrUploadExchange
                                                                     : ErrUploadResponse);
      }
      if (*got == 0 || (read += *got) >= sink.size()) break;
    }
    client.FinishBody();
    offset += length;
    // Only the piece that completes the file may be answered with 200. A 200 before the end, or a
    // 206 at the end, means the two sides disagree on how much has arrived.
    const unsigned expected = offset == total ? 200 : 206;
    if (head->status != expected) return base::Fail(ErrUploadResponse);
  } while (offset < total);
  return base::Ok();
}

}  // namespace

// First pass of an upload, before the Mobile knows of it. Nothing is sent and no transfer exists
// yet, so a failure needs no cancellation. The file is not kept open; materializeMCPMobileUpload
// opens the returned path again and compares it with the descriptor.
base::Result<preparedMobileUpload> prepareMCPMobileUpload(std::string_view arguments) {
  uploadArguments in;
  // The path must be absolute, so it does not depend on the working directory. A NUL inside it is
  // refused because c_str() would end there: "/a", NUL, "b" would open "/a".
  if (!jsonrecord::ReadLenient(arguments, in) || in.local_path.empty() ||
      in.local_path.front() != '/' || in.target_path.empty() ||
      in.local_path.find('\0') != std::string::npos) {
    return base::Fail(ErrUploadArguments);
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link as the last element is refused as not
  // regular, like a directory or a device. The size is limited before the file is hashed.
  if (lstat(in.local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      st.st_size > kMobileTransferMaxSize) {
    return base::Fail(ErrUploadSource);
  }
  // O_NOFOLLOW applies the same rule at opening, should the last element have become a link since
  // lstat.
  base::UniqueFd fd(open(in.local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::Fail(ErrUploadUnavailable);
  auto hashed = hashOpenFile(fd.get(), st.st_size);
  if (fd.Close() != 0 || !hashed) return base::Fail(ErrUploadHash);
  uploadCallArguments out{.target_path = in.target_path,
                          .size = st.st_size,
                          .sha256 = *hashed,
                          .suggested_filename = in.suggested_filename,
                          .expected_existing_sha256 = in.expected_existing_sha256,
                          .ttl_seconds = in.ttl_seconds};
  return preparedMobileUpload{in.local_path, jsonrecord::WriteConventional(out)};
}

// The order of steps is the contract: copy and check, activate, acknowledge, then report. The
// acknowledgement comes after activation so that the Mobile is not told of success before the file
// stands under its final name.
base::Result<mobileDownload> materializeMCPMobileDownload(const base::Context& ctx,
                                                          linkApplicationSession* session,
                                                          std::string_view result,
                                                          const mobileTransferSetup& setup) {
  auto d = decodeMobileTransferDescriptor(result, "GET", "download_to_agent", "verified");
  if (!d) return base::Fail(d.error());
  // Set up as soon as the transfer's reference is known, so every return below withdraws it until
  // confirmed() is called. A descriptor that was rejected yields no reference and no cancellation.
  cancelUnlessConfirmed cancel(session, d->TransferRef, setup.clock);
  if (!setup.directory) return base::Fail(setup.directory.error());
  auto token = guiRandomToken(18);
  if (!token) return base::Fail(ErrNameUnavailable);
  // Only a bounded extension is taken from the remote name; the rest is the private directory and
  // a random token. A suggested "Report.PDF" adds just ".pdf", and two downloads of the same name
  // get separate files.
  std::string final_path = *setup.directory + "/mobile-transfer-" + *token +
                           boundedMobileTransferSuffix(d->SuggestedFilename);
  auto file = mcpPartFile::Create(final_path);
  if (!file) return base::Fail(ErrFileUnavailable);

  auto client = pinnedMobileTransferClient(*d, setup.clock);
  if (!client) {
    // A pin error keeps its own text; the other causes are folded into one.
    return base::Fail(base::Is(client.error(), ErrTransferPinText) ? client.error()
                                                                   : ErrTransferRequest);
  }
  // Declared after the client, so it is destroyed first and its reference is still valid when the
  // idle connections are closed.
  struct closeIdle {
    pinnedTransferClient& c;
    ~closeIdle() { c.CloseIdle(); }
  } closing{**client};
  auto head = (*client)->Send(ctx, "GET", {}, {});
  if (!head) return base::Fail(ErrTransferUnavailable);
  // A wrong status or declared length ends the transfer before any of the body is written.
  if (head->status != 200 || head->content_length != static_cast<uint64_t>(d->TransportSize)) {
    return base::Fail(ErrTransferResponse);
  }
  if (auto copied = copyBody(ctx, **client, *file, *d); !copied) return base::Fail(copied.error());
  // copyBody proved the transport digest only. This check demands that the plain size and digest
  // equal the transport ones, which makes that proof hold for the file itself, so it has to come
  // before activation.
  if (!supportedMobileProtection(*d)) return base::Fail(ErrProtection);
  if (auto active = file->Activate(); !active) return base::Fail(transferFileError(active.error()));
  // From here the file exists under its final name. This guard is younger than `cancel` and so
  // runs before it: a failed acknowledgement first deletes the file, then sends the cancellation.
  removeUnlessKept activated{final_path};
  if (auto ack = acknowledgeMCPMobileTransfer(ctx, session, *d); !ack) {
    return base::Fail(ack.error());
  }
  // The Mobile has accepted the acknowledgement, so no cancellation follows from here on. If the
  // resource link cannot be made, the file is still removed.
  cancel.confirmed();
  auto link = mcpDownloadedFileResource(mcpDownloadResult{.transfer_ref = d->TransferRef,
                                                          .state = "verified",
                                                          .local_path = final_path,
                                                          .size = d->PlainSize});
  if (!link) return base::Fail(ErrResource);
  activated.kept = true;
  downloadSummary summary{.local_path = final_path,
                          .sha256 = lower(d->PlainSHA256),
                          .size = d->PlainSize,
                          .transfer_ref = d->TransferRef};
  return mobileDownload{jsonrecord::WriteConventional(summary), std::move(*link)};
}

// Second pass of an upload. The file may have changed since it was prepared, so its type, size and
// digest are compared with the descriptor before the client is created.
base::Result<std::string> materializeMCPMobileUpload(const base::Context& ctx,
                                                     linkApplicationSession* session,
                                                     std::string_view result,
                                                     const std::string& local_path,
                                                     const mobileTransferSetup& setup) {
  auto d = decodeMobileTransferDescriptor(result, "PUT", "upload_from_agent", "ready");
  if (!d) return base::Fail(d.error());
  cancelUnlessConfirmed cancel(session, d->TransferRef, setup.clock);
  base::UniqueFd fd(open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::Fail(ErrUploadUnavailable);
  struct stat st {};
  // fstat looks at the opened file, not at the path. The bytes are sent as they are, so plain and
  // transport sizes must agree, and sendPieces needs the chunk bound to end its loop and limit its
  // buffer.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != d->PlainSize ||
      d->PlainSize != d->TransportSize || d->MaxChunkBytes < 1 ||
      d->MaxChunkBytes > kMobileTransferMaxChunk || !supportedMobileProtection(*d)) {
    return base::Fail(ErrUploadBinding);
  }
  // The descriptor hashed here is the one sendPieces reads from, so replacing the path in the
  // meantime does not change which file is sent.
  auto hashed = hashOpenFile(fd.get(), d->PlainSize);
  if (!hashed || !mcpSameDigest(*hashed, d->PlainSHA256)) {
    return base::Fail(ErrUploadIntegrity);
  }
  auto client = pinnedMobileTransferClient(*d, setup.clock);
  if (!client) {
    return base::Fail(base::Is(client.error(), ErrTransferPinText) ? client.error()
                                                                   : ErrUploadRequest);
  }
  struct closeIdle {
    pinnedTransferClient& c;
    ~closeIdle() { c.CloseIdle(); }
  } closing{**client};
  if (auto sent = sendPieces(ctx, **client, fd.get(), *d); !sent) return base::Fail(sent.error());
  if (auto ack = acknowledgeMCPMobileTransfer(ctx, session, *d); !ack) {
    return base::Fail(ack.error());
  }
  cancel.confirmed();
  uploadSummary summary{
      .sha256 = lower(d->PlainSHA256), .size = d->PlainSize, .transfer_ref = d->TransferRef};
  return jsonrecord::WriteConventional(summary);
}

// Tells the Mobile that the transfer is complete, naming the reference and the plain digest in
// lower case. The callers drop their cancellation only when this succeeds, so an answer that fails
// or runs out of time leads to a cancellation.
base::Status acknowledgeMCPMobileTransfer(const base::Context& ctx, linkApplicationSession* session,
                                          const mobileTransferDescriptor& descriptor) {
  // A fresh token for each call makes the request id, and with it the idempotency key, unique.
  auto token = guiRandomToken(18);
  if (!token || session == nullptr) return base::Fail(ErrAckUnavailable);
  ackArguments args{.sha256 = lower(descriptor.PlainSHA256),
                    .transfer_ref = descriptor.TransferRef};
  linkapi::Result answer =
      session->CallWithTimeout(ctx,
                               mobileCall("mcp-mobile-ack-" + *token, "mobile_transfer_acknowledge",
                                          jsonrecord::WriteConventional(args)),
                               kMobileAckTimeout);
  // Any state but "completed" counts as failure.
  if (answer.state != "completed") return base::Fail(ErrAckFailed);
  return base::Ok();
}

// Called from a destructor, so it reports nothing: without a session, a reference or a random
// token it simply returns.
void cancelMCPMobileTransfer(linkApplicationSession* session, std::string_view transfer_ref,
                             const std::shared_ptr<continuous::Clock>& clock) {
  if (session == nullptr || transfer_ref.empty()) return;
  auto token = guiRandomToken(18);
  if (!token) return;
  // Starts from the background context and not the caller's, because the caller's may be the very
  // one whose end made the transfer fail; the cancellation would then end before it was sent. A
  // null clock falls back to the system clock.
  auto [bounded, release] =
      continuous::WithTimeout(clock ? *clock : *continuous::SystemClock(),
                              base::Context::Background(), kMobileCancelTimeout);
  cancelArguments args{.transfer_ref = std::string(transfer_ref)};
  (void)session->CallWithTimeout(bounded,
                                 mobileCall("mcp-mobile-cancel-" + *token, "mobile_transfer_cancel",
                                            jsonrecord::WriteConventional(args)),
                                 kMobileCancelTimeout);
  release();
}

// Adapts the functions above to the bridge's hook types. The lambdas capture nothing and take
// session, context, clock and environment from each request, so the hooks hold no state between
// calls.
mcpMobileTransfers mcpMobileTransferHooks() {
  mcpMobileTransfers hooks;
  hooks.prepareUpload =
      [](const mcpRequest&,
         std::string_view arguments) -> base::Result<mcpMobileTransfers::preparedUpload> {
    auto prepared = prepareMCPMobileUpload(arguments);
    if (!prepared) return base::Fail(prepared.error());
    return mcpMobileTransfers::preparedUpload{.arguments = std::move(prepared->arguments),
                                              .local_path = std::move(prepared->local_path)};
  };
  hooks.materializeDownload =
      [](const mcpRequest& request,
         const linkapi::Result& result) -> base::Result<mcpMobileTransfers::localDownload> {
    // The directory is looked up for each download and passed on even as an error;
    // materializeMCPMobileDownload looks at it only once its cancellation guard is in place.
    auto done = materializeMCPMobileDownload(
        request.ctx, &request.session, result.result.text,
        {request.settings.clock, mcpArtifactDirectoryFrom(request.settings.environmentLookup())});
    if (!done) return base::Fail(done.error());
    return mcpMobileTransfers::localDownload{.summary = std::move(done->summary),
                                             .link = std::move(done->link)};
  };
  hooks.materializeUpload = [](const mcpRequest& request, const linkapi::Result& result,
                               const std::string& local_path) -> base::Result<std::string> {
    // An upload reads only the clock of the setup, so the directory is left empty.
    return materializeMCPMobileUpload(request.ctx, &request.session, result.result.text, local_path,
                                      {request.settings.clock, {}});
  };
  return hooks;
}

}  // namespace twlink
