#include "companion-e2ee/cmd/tw-link/mobile_transfer.h"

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
#include "base/unique_fd.h"
#include "companion-e2ee/cmd/tw-link/gui_token.h"
#include "companion-e2ee/cmd/tw-link/pinned_transfer_client.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {

namespace {

inline const base::Error& ErrUploadArguments =
    base::Sentinel("local_path and target_path are required");
inline const base::Error& ErrUploadSource = base::Sentinel("local upload source rejected");
inline const base::Error& ErrUploadUnavailable = base::Sentinel("local upload source unavailable");
inline const base::Error& ErrUploadHash = base::Sentinel("local upload source hash failed");
inline const base::Error& ErrUploadBinding = base::Sentinel("local upload binding rejected");
inline const base::Error& ErrUploadIntegrity = base::Sentinel("local upload integrity check failed");
inline const base::Error& ErrUploadChunkHash = base::Sentinel("mobile upload chunk hash failed");
inline const base::Error& ErrUploadExchange = base::Sentinel("mobile upload unavailable");
inline const base::Error& ErrUploadResponse = base::Sentinel("mobile upload response rejected");
inline const base::Error& ErrTransferUnavailable = base::Sentinel("mobile transfer unavailable");
inline const base::Error& ErrTransferResponse = base::Sentinel("mobile transfer response rejected");
inline const base::Error& ErrTransferIntegrity =
    base::Sentinel("mobile transfer integrity check failed");
inline const base::Error& ErrProtection =
    base::Sentinel("unsupported mobile content protection profile");
inline const base::Error& ErrNameUnavailable = base::Sentinel("local transfer name unavailable");
inline const base::Error& ErrFileUnavailable = base::Sentinel("local transfer file unavailable");
inline const base::Error& ErrSync = base::Sentinel("local transfer sync failed");
inline const base::Error& ErrClose = base::Sentinel("local transfer close failed");
inline const base::Error& ErrActivation = base::Sentinel("local transfer activation failed");
inline const base::Error& ErrResource =
    base::Sentinel("verified mobile transfer resource unavailable");
inline const base::Error& ErrAckUnavailable =
    base::Sentinel("mobile transfer acknowledgement unavailable");
inline const base::Error& ErrAckFailed = base::Sentinel("mobile transfer acknowledgement failed");

constexpr size_t kMaxAnswerBody = 65536;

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
      jsonrecord::Member("expected_existing_sha256",
                         &uploadCallArguments::expected_existing_sha256, jsonrecord::kOmitEmpty),
      jsonrecord::Member("ttl_seconds", &uploadCallArguments::ttl_seconds, jsonrecord::kOmitEmpty),
  };
};

// Summaries, members in ascending key order.
struct downloadSummary {
  std::string local_path;
  std::string sha256;
  int64_t size = 0;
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

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string hexDigest(primitives::Sha256Hasher& hasher) {
  auto digest = hasher.Final();
  return base::HexEncode(digest);
}

// Hashes the open file from its start; the count of bytes read, or none on a read error.
std::optional<std::pair<int64_t, std::string>> hashWhole(int fd) {
  primitives::Sha256Hasher hasher;
  std::vector<uint8_t> buffer(kMobileCopyBuffer);
  int64_t total = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer.data(), buffer.size(), total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hasher.Update(base::ByteSpan(buffer.data(), static_cast<size_t>(n)));
    total += n;
  }
  return std::make_pair(total, hexDigest(hasher));
}

bool readFullAt(int fd, base::MutableByteSpan out, int64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd, out.data() + done, out.size() - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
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
  ~cancelUnlessConfirmed() {
    if (!confirmed_) cancelMCPMobileTransfer(session_, ref_, clock_);
  }
  void confirmed() { confirmed_ = true; }

 private:
  linkApplicationSession* session_;
  std::string ref_;
  std::shared_ptr<continuous::Clock> clock_;
  bool confirmed_ = false;
};

// The ".part" file and the final name until the file is confirmed to stay.
class downloadFile {
 public:
  downloadFile(std::string part, std::string final_path)
      : part_(std::move(part)), final_(std::move(final_path)) {}
  ~downloadFile() {
    fd_.Reset();
    if (!kept_) {
      (void)unlink(part_.c_str());
      if (activated_) (void)unlink(final_.c_str());
    }
  }
  bool create() {
    fd_ = base::UniqueFd(
        open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    return fd_.valid();
  }
  bool write(base::ByteSpan data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  base::Status activate() {
    if (fsync(fd_.get()) != 0) return base::Fail(ErrSync);
    if (fd_.Close() != 0) return base::Fail(ErrClose);
    // The final name is never replaced: a file that appeared there stays, and this one fails.
    if (renameat2(AT_FDCWD, part_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
      return base::Fail(ErrActivation);
    }
    activated_ = true;
    return base::Ok();
  }
  void keep() { kept_ = true; }
  const std::string& path() const { return final_; }

 private:
  std::string part_;
  std::string final_;
  base::UniqueFd fd_;
  bool activated_ = false;
  bool kept_ = false;
};

linkapi::Call mobileCall(std::string id, std::string_view operation, std::string arguments) {
  linkapi::Call call;
  call.request_id = id;
  call.idempotency_key = std::move(id);
  call.operation = std::string(operation);
  call.arguments.text = std::move(arguments);
  return call;
}

base::Status copyBody(const base::Context& ctx, pinnedTransferClient& client, downloadFile& file,
                      const mobileTransferDescriptor& d) {
  primitives::Sha256Hasher hasher;
  std::vector<uint8_t> buffer(kMobileCopyBuffer);
  const uint64_t limit = static_cast<uint64_t>(d.TransportSize) + 1;
  uint64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - total));
    auto got = client.ReadBody(ctx, base::MutableByteSpan(buffer.data(), want));
    if (!got) {
      return base::Fail(base::Is(got.error(), ErrTransferExchange) ? ErrTransferUnavailable
                                                                   : ErrTransferIntegrity);
    }
    if (*got == 0) break;
    if (!file.write(base::ByteSpan(buffer.data(), *got))) return base::Fail(ErrTransferIntegrity);
    hasher.Update(base::ByteSpan(buffer.data(), *got));
    total += *got;
  }
  client.FinishBody();
  if (total != static_cast<uint64_t>(d.TransportSize) ||
      !sameDigestText(hexDigest(hasher), d.TransportSHA256)) {
    return base::Fail(ErrTransferIntegrity);
  }
  return base::Ok();
}

// The local file as a resource: still a regular file of the stated size.
bool usableDownload(const std::string& path, int64_t size) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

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
    std::string range =
        total == 0 ? std::string("bytes */0")
                   : "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                         of_total;
    std::string digest = base::HexEncode(primitives::Sha256(piece));
    auto head = client.Send(ctx, "PUT",
                            {{"Content-Range", std::move(range)},
                             {"X-Content-SHA256", std::move(digest)}},
                            piece);
    if (!head) return base::Fail(ErrUploadExchange);
    std::vector<uint8_t> sink(kMaxAnswerBody);
    size_t read = 0;
    for (;;) {
      auto got = client.ReadBody(ctx, base::MutableByteSpan(sink.data(), sink.size() - read));
      if (!got) return base::Fail(ErrUploadResponse);
      if (*got == 0 || (read += *got) >= sink.size()) break;
    }
    client.FinishBody();
    offset += length;
    const unsigned expected = offset == total ? 200 : 206;
    if (head->status != expected) return base::Fail(ErrUploadResponse);
  } while (offset < total);
  return base::Ok();
}

}  // namespace

base::Result<preparedMobileUpload> prepareMCPMobileUpload(std::string_view arguments) {
  uploadArguments in;
  if (!jsonrecord::ReadLenient(arguments, in) || in.local_path.empty() ||
      in.local_path.front() != '/' || in.target_path.empty() ||
      in.local_path.find('\0') != std::string::npos) {
    return base::Fail(ErrUploadArguments);
  }
  struct stat st {};
  if (lstat(in.local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      st.st_size > kMobileTransferMaxSize) {
    return base::Fail(ErrUploadSource);
  }
  base::UniqueFd fd(open(in.local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::Fail(ErrUploadUnavailable);
  auto hashed = hashWhole(fd.get());
  if (fd.Close() != 0 || !hashed || hashed->first != st.st_size) {
    return base::Fail(ErrUploadHash);
  }
  uploadCallArguments out{.target_path = in.target_path,
                          .size = st.st_size,
                          .sha256 = hashed->second,
                          .suggested_filename = in.suggested_filename,
                          .expected_existing_sha256 = in.expected_existing_sha256,
                          .ttl_seconds = in.ttl_seconds};
  return preparedMobileUpload{in.local_path, jsonrecord::WriteConventional(out)};
}

base::Result<mobileDownload> materializeMCPMobileDownload(const base::Context& ctx,
                                                          linkApplicationSession* session,
                                                          std::string_view result,
                                                          const mobileTransferSetup& setup) {
  auto d = decodeMobileTransferDescriptor(result, "GET", "download_to_agent", "verified");
  if (!d) return base::Fail(d.error());
  cancelUnlessConfirmed cancel(session, d->TransferRef, setup.clock);
  auto token = guiRandomToken(18);
  if (!token) return base::Fail(ErrNameUnavailable);
  std::string final_path = setup.directory + "/mobile-transfer-" + *token +
                           boundedMobileTransferSuffix(d->SuggestedFilename);
  downloadFile file(final_path + ".part", final_path);
  if (!file.create()) return base::Fail(ErrFileUnavailable);

  auto client = pinnedMobileTransferClient(*d, setup.clock);
  if (!client) return base::Fail(client.error());
  struct closeIdle {
    pinnedTransferClient& c;
    ~closeIdle() { c.CloseIdle(); }
  } closing{**client};
  auto head = (*client)->Send(ctx, "GET", {}, {});
  if (!head) return base::Fail(ErrTransferUnavailable);
  if (head->status != 200 || head->content_length != static_cast<uint64_t>(d->TransportSize)) {
    return base::Fail(ErrTransferResponse);
  }
  if (auto copied = copyBody(ctx, **client, file, *d); !copied) return base::Fail(copied.error());
  if (!supportedMobileProtection(*d)) return base::Fail(ErrProtection);
  if (auto active = file.activate(); !active) return base::Fail(active.error());
  if (auto ack = acknowledgeMCPMobileTransfer(ctx, session, *d); !ack) {
    return base::Fail(ack.error());
  }
  cancel.confirmed();
  if (!usableDownload(final_path, d->PlainSize)) return base::Fail(ErrResource);
  file.keep();
  downloadSummary summary{.local_path = final_path,
                          .sha256 = lower(d->PlainSHA256),
                          .size = d->PlainSize,
                          .transfer_ref = d->TransferRef};
  return mobileDownload{jsonrecord::WriteConventional(summary), final_path, d->PlainSize};
}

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
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != d->PlainSize ||
      d->PlainSize != d->TransportSize || d->MaxChunkBytes < 1 ||
      d->MaxChunkBytes > kMobileTransferMaxChunk || !supportedMobileProtection(*d)) {
    return base::Fail(ErrUploadBinding);
  }
  auto hashed = hashWhole(fd.get());
  if (!hashed || hashed->first != d->PlainSize || !sameDigestText(hashed->second, d->PlainSHA256)) {
    return base::Fail(ErrUploadIntegrity);
  }
  auto client = pinnedMobileTransferClient(*d, setup.clock);
  if (!client) return base::Fail(client.error());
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

base::Status acknowledgeMCPMobileTransfer(const base::Context& ctx,
                                          linkApplicationSession* session,
                                          const mobileTransferDescriptor& descriptor) {
  auto token = guiRandomToken(18);
  if (!token || session == nullptr) return base::Fail(ErrAckUnavailable);
  ackArguments args{.sha256 = lower(descriptor.PlainSHA256),
                    .transfer_ref = descriptor.TransferRef};
  linkapi::Result answer = session->CallWithTimeout(
      ctx,
      mobileCall("mcp-mobile-ack-" + *token, "mobile_transfer_acknowledge",
                 jsonrecord::WriteConventional(args)),
      kMobileAckTimeout);
  if (answer.state != "completed") return base::Fail(ErrAckFailed);
  return base::Ok();
}

void cancelMCPMobileTransfer(linkApplicationSession* session, std::string_view transfer_ref,
                             const std::shared_ptr<continuous::Clock>& clock) {
  if (session == nullptr || transfer_ref.empty()) return;
  auto token = guiRandomToken(18);
  if (!token) return;
  auto [bounded, release] = continuous::WithTimeout(
      clock ? *clock : *continuous::SystemClock(), base::Context::Background(),
      kMobileCancelTimeout);
  cancelArguments args{.transfer_ref = std::string(transfer_ref)};
  (void)session->CallWithTimeout(bounded,
                                 mobileCall("mcp-mobile-cancel-" + *token, "mobile_transfer_cancel",
                                            jsonrecord::WriteConventional(args)),
                                 kMobileCancelTimeout);
  release();
}

}  // namespace twlink
