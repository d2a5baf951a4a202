/*
 * Sends a file, a zipped directory or receives either, or a text, from a peer that knows the same
 * short code. Both sides first go through a mailbox: PAKE, version and an optional verifier check,
 * in that fixed order, then offer and transit messages, then the answer. The bytes themselves
 * travel in encrypted records over a separate connection, and the receiver ends it with an
 * acknowledgement that carries their SHA-256. A send does this on its own thread and leaves one
 * result under a mutex, while a receive stops after the offer and goes on inside the caller's
 * first read.
 */
#include "stream-tools/wormhole/client.h"

#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/host_port.h"
#include "stream-tools/wormhole/words.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace wormhole {
namespace {

// These sentinels are local to this namespace, so outside callers see their messages; the two that
// callers can match by name, ErrRecordTooLong and ErrSourceShort, stand in the header.
const base::Error& ErrUnexpectedAnswer = base::Sentinel("unexpected answer");
const base::Error& ErrBadFinalAck = base::Sentinel("got non ok final ack from receiver");
const base::Error& ErrNoConnection = base::Sentinel("failed to establish connection");
const base::Error& ErrInvalidDirectoryOffer = base::Sentinel("invalid directory archive offer");
const base::Error& ErrNonFileOffer = base::Sentinel("got non-file transfer offer");
const base::Error& ErrRejectType = base::Sentinel("can only reject File and Directory transfers");
const base::Error& ErrRejectAfterRead = base::Sentinel("cannot Reject after calls to Read");
// Bounds just the wait for the receiver's connection, which starts once its answer has arrived.
constexpr auto kAcceptTimeout = std::chrono::seconds(20);

// The mood given to the mailbox server on closing: no error is "happy", a failed decryption, as
// after a mistyped code, is "scary", and other errors are "errory".
std::string Mood(const std::optional<base::Error>& err) {
  if (!err) return "happy";
  return base::Is(*err, ErrDecryptFailed) ? "scary" : "errory";
}

// Leaves the reader at byte 0 whatever its position was before, because the send loop reads on
// from where this stops. An empty source gives 0.
base::Result<int64_t> SizeBySeeking(ReadSeeker& r) {
  TW_ASSIGN_OR_RETURN(int64_t size, r.Seek(0, SEEK_END));
  TW_RETURN_IF_ERROR(r.Seek(0, SEEK_SET));
  return size;
}

// Checks the caller's metadata before anything is sent. Empty text gives `nullopt`, so the offer
// leaves the member out; text that is no valid JSON fails the send here.
base::Result<std::optional<jsonrecord::Raw>> Metadata(const Client& c) {
  if (c.FileMetadata.empty()) return std::optional<jsonrecord::Raw>();
  base::Result<jsonrecord::Raw> value =
      jsonrecord::ReadRaw(c.FileMetadata, jsonrecord::Policy::kKnownNames);
  if (!value) return base::Fail("invalid FileMetadata: " + value.error().Message());
  return std::optional<jsonrecord::Raw>(std::move(*value));
}

// The offers, answers and final acknowledgement of a transfer, as the standard peers write them;
// "tw_metadata" is this system's own and travels as any JSON value. Every member read from a peer
// is a hint: one of another type counts as absent.
struct FileOffer {
  std::string filename;
  int64_t filesize = 0;
  std::optional<jsonrecord::Raw> tw_metadata;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("filename", &FileOffer::filename),
      jsonrecord::Member("filesize", &FileOffer::filesize),
      jsonrecord::Member("tw_metadata", &FileOffer::tw_metadata, jsonrecord::kOmitEmpty),
  };
};

struct DirectoryOffer {
  std::optional<jsonrecord::Raw> tw_metadata;
  std::string dirname;
  std::string mode;
  int64_t numbytes = 0;
  int64_t numfiles = 0;
  int64_t zipsize = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("tw_metadata", &DirectoryOffer::tw_metadata, jsonrecord::kOmitEmpty),
      jsonrecord::Member("dirname", &DirectoryOffer::dirname),
      jsonrecord::Member("mode", &DirectoryOffer::mode),
      jsonrecord::Member("numbytes", &DirectoryOffer::numbytes),
      jsonrecord::Member("numfiles", &DirectoryOffer::numfiles),
      jsonrecord::Member("zipsize", &DirectoryOffer::zipsize),
  };
};

// One of the three members is set by our sends. If a peer sets several, Receive takes the message
// first, then the file, then the directory.
struct OfferBody {
  std::optional<std::string> message;
  std::optional<FileOffer> file;
  std::optional<DirectoryOffer> directory;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("message", &OfferBody::message, jsonrecord::kOmitEmpty),
      jsonrecord::Member("file", &OfferBody::file, jsonrecord::kOmitEmpty),
      jsonrecord::Member("directory", &OfferBody::directory, jsonrecord::kOmitEmpty),
  };
};

// A text offer is answered with message_ack; file and directory offers share file_ack.
struct AnswerBody {
  std::optional<std::string> message_ack;
  std::optional<std::string> file_ack;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("message_ack", &AnswerBody::message_ack, jsonrecord::kOmitEmpty),
      jsonrecord::Member("file_ack", &AnswerBody::file_ack, jsonrecord::kOmitEmpty),
  };
};

// The receiver's last word, sent as a transit record and not through the mailbox.
struct FinalAck {
  std::string ack;
  std::string sha256;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("ack", &FinalAck::ack),
      jsonrecord::Member("sha256", &FinalAck::sha256),
  };
};

constexpr std::string_view kAcceptedText = "ok";

template <jsonrecord::Record T>
jsonrecord::Raw AsValue(const T& record) {
  return jsonrecord::Raw{jsonrecord::Write(record)};
}

// A peer's record; what is no object of its kind reads as `nullopt`.
template <jsonrecord::Record T>
std::optional<T> ReadPeer(const jsonrecord::Raw& value) {
  T record;
  if (!jsonrecord::Read(value.text, record, jsonrecord::Policy::kBestEffort)) return std::nullopt;
  return record;
}

}  // namespace

// Checks the form only and dials nothing. An empty setting is checked as the default address that
// relayAddr() puts in its place.
base::Status validateRelayAddr(const Client& c) {
  TW_RETURN_IF_ERROR(base::SplitHostPort(c.relayAddr()));
  return base::Ok();
}

// `out` must not be empty: read() returns 0 for a zero-length buffer, which would pass for the end
// of the file. An interrupted call is repeated, so a signal does not end a transfer. The
// descriptor stays the caller's to close.
base::IoResult FdReadSeeker::Read(base::MutableByteSpan out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n > 0) return {n, std::nullopt};
    if (n == 0) return {0, base::ErrEOF};
    if (errno == EINTR) continue;
    return {0, base::ErrnoError(errno)};
  }
}

base::Result<int64_t> FdReadSeeker::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) return base::Fail(base::ErrnoError(errno));
  return static_cast<int64_t>(pos);
}

// The callback runs on the send thread, after each record is written, with the bytes sent so far
// and the total. It must not wait for that thread to end.
SendOption progressSendOption(std::function<void(int64_t, int64_t)> progress) {
  return [progress = std::move(progress)](sendOptions& o) -> base::Status {
    o.progressFunc = progress;
    return base::Ok();
  };
}

// Takes an int, not the enum, so that a number outside it still gets a name: 9 gives
// "TransferTypeUnknown<9>".
std::string TransferTypeName(int type) {
  switch (type) {
    case TransferFile:
      return "TransferFile";
    case TransferDirectory:
      return "TransferDirectory";
    case TransferText:
      return "TransferText";
  }
  return "TransferTypeUnknown<" + std::to_string(type) + ">";
}

// Cancelling comes first, since the join would otherwise last until the transfer ended by itself.
// The join must be done before the members go, because the thread writes result_ and signals cv_.
// When Start fails early there is no thread yet, and after a very early failure no cancel_ either.
SendOperation::~SendOperation() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

// Giving up through `ctx` ends this wait and not the send, so a later call can still fetch the
// result. The result is copied out, so repeated calls return the same one.
base::Result<SendResult> SendOperation::Wait(const base::Context& ctx) {
  // The callback takes mu_ before notifying; without it, a wake-up could fall between the waiter's
  // check of `ctx` and its sleep and be lost. `sub` is declared before `lock`, so it is destroyed
  // after the mutex is released, and a callback still waiting for mu_ can finish.
  auto sub = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value() || ctx.Done(); });
  // A result wins over an ended `ctx` when both are there.
  if (result_) return *result_;
  return base::Fail(*ctx.Err());
}

// The common start of both sends and the send task behind them.
struct SendStarter {
  // Connects and claims the mailbox on the caller's thread, so the code is known on return and
  // connection errors come back directly; the exchange with the peer then runs on a new thread.
  // `c` is copied for that thread but `reader` is held by reference, so the reader must outlive
  // the operation.
  static base::Result<std::unique_ptr<SendOperation>> Start(const Client& c,
                                                            const base::Context& ctx,
                                                            OfferBody offer, ReadSeeker& reader,
                                                            int64_t total,
                                                            std::vector<SendOption> options) {
    if (auto st = validateRelayAddr(c); !st) {
      return base::Fail(base::Wrap("invalid TransitRelayAddress: %w", st.error()));
    }
    sendOptions opts;
    for (auto& option : options) TW_RETURN_IF_ERROR(option(opts));
    std::unique_ptr<SendOperation> op(new SendOperation());
    // A child context lets the operation's destructor end the send without touching the caller's
    // context.
    auto [task_ctx, cancel] = base::Context::WithCancel(ctx);
    op->cancel_ = cancel;
    std::string side = RandHex(5);
    auto rc = std::make_unique<rendezvous::Client>(c.url(), side, c.appID(), c.Continuous);
    TW_RETURN_IF_ERROR(rc->Connect(task_ctx));
    TW_ASSIGN_OR_RETURN(std::string nameplate, rc->CreateMailbox(task_ctx));
    // The code is the nameplate, a dash and the words. At least two words are used even when the
    // setting is 0 or 1, as a default-made Client has it.
    op->code_ = nameplate + "-" + ChooseWords(std::max(c.PassPhraseComponentLength, 2));
    auto events = rc->MsgChan(task_ctx);
    auto proto = std::make_unique<clientProtocol>(*rc, events, side, c.appID());
    // The thread may keep this plain pointer: the operation lives on the heap, and its destructor
    // joins the thread before the members are gone.
    SendOperation* raw = op.get();
    op->thread_ =
        std::thread([raw, c, caller = ctx, task_ctx = task_ctx, offer = std::move(offer), &reader,
                     total, opts, rc = std::move(rc), proto = std::move(proto)]() mutable {
          Run(*raw, c, caller, task_ctx, offer, reader, total, opts, *rc, *proto);
        });
    return op;
  }

  // The body of the send thread. The work sits in a lambda so that each early return reaches the
  // same clean-up below, and the objects to be closed are declared outside it to outlive it.
  static void Run(SendOperation& op, const Client& c, const base::Context& caller,
                  const base::Context& ctx, const OfferBody& offer, ReadSeeker& reader,
                  int64_t total, const sendOptions& opts, rendezvous::Client& rc,
                  clientProtocol& proto) {
    std::unique_ptr<msgCollector> collector;
    std::unique_ptr<fileTransport> transport;
    std::unique_ptr<transportCryptor> cryptor;
    base::Subscription close_on_done;
    auto steps = [&]() -> base::Status {
      TW_RETURN_IF_ERROR(proto.WritePake(ctx, op.code_));
      TW_RETURN_IF_ERROR(proto.ReadPake(ctx));
      TW_RETURN_IF_ERROR(proto.WriteVersion(ctx));
      TW_RETURN_IF_ERROR(proto.ReadVersion(ctx));
      if (c.VerifierOk) TW_RETURN_IF_ERROR(proto.CheckVerifier(ctx, c.VerifierOk));
      transport = std::make_unique<fileTransport>(deriveTransitKey(proto.SharedKey(), c.appID()),
                                                  c.appID(), c.relayAddr(), c.Continuous);
      TW_RETURN_IF_ERROR(transport->listen());
      // Failing to reach the relay is no reason to stop while a direct listener is open, because
      // the peer may still dial that one. Without a listener, or once the context has ended, it is
      // final.
      if (auto st = transport->listenRelay(ctx); !st) {
        if (!transport->HasListener() || ctx.Done()) return st;
      }
      // Made after both listen steps, so that it can name where this side is reachable.
      auto transit = transport->makeTransitMsg(true);
      if (!transit) return base::Fail(base::Wrap("make transit msg error: %w", transit.error()));
      TW_RETURN_IF_ERROR(proto.WriteAppData(
          ctx, AppMessage{.transit = jsonrecord::Raw{jsonrecord::Encode(*transit)}}));
      TW_RETURN_IF_ERROR(proto.WriteAppData(ctx, AppMessage{.offer = AsValue(offer)}));
      TW_ASSIGN_OR_RETURN(collector, proto.Collect({}));
      TW_ASSIGN_OR_RETURN(Json answer, collector->waitFor(ctx, Answer));
      const std::optional<AnswerBody> a = ReadPeer<AnswerBody>(AppMessage::Of(answer).answer);
      // A missing file_ack compares unequal to the text too, so silence is not taken for consent.
      if (!a || a->file_ack != kAcceptedText) return base::Fail(ErrUnexpectedAnswer);
      TcpConnPtr conn;
      {
        // The limit runs on the continuous clock, the client's own if it has one. `cancel` is
        // called before the outcome is looked at, so that the timer ends on both paths.
        auto [accept_ctx, cancel] = continuous::WithTimeout(
            c.Continuous ? *c.Continuous : *continuous::SystemClock(), ctx, kAcceptTimeout);
        auto accepted = transport->acceptConnection(accept_ctx);
        cancel();
        if (!accepted) return base::Fail(accepted.error());
        conn = std::move(*accepted);
      }
      // The receiver passes the same two key names in the opposite order, so that what one side
      // seals the other can open. Changing the order on one side alone breaks each record.
      cryptor = std::make_unique<transportCryptor>(std::move(conn), transport->TransitKey(),
                                                   "transit_record_receiver_key",
                                                   "transit_record_sender_key");
      // Record reads and writes take no context. Closing the connection when `ctx` ends is what
      // wakes a blocked one.
      close_on_done = cryptor->Conn().CloseWhenDone(ctx);
      primitives::Sha256Hasher hash;
      std::vector<uint8_t> buf(kSendChunk);
      int64_t sent = 0;
      // Each read becomes one record. If the reads fill the buffer, 100,000 bytes make six records
      // of 16,368 and one of 1,792. Data is handled before `err` is looked at, and a read with
      // neither data nor error is simply tried again.
      for (;;) {
        base::IoResult r = reader.Read(buf);
        if (r.count > 0) {
          base::ByteSpan data(buf.data(), static_cast<size_t>(r.count));
          hash.Update(data);
          TW_RETURN_IF_ERROR(cryptor->writeRecord(data));
          sent += r.count;
          if (opts.progressFunc) opts.progressFunc(sent, total);
          continue;
        }
        if (r.err && base::Is(*r.err, base::ErrEOF)) break;
        if (r.err) return base::Fail(*r.err);
      }
      // A source that came up short would leave the receiver waiting for records that never
      // come; both ends learn of it now instead.
      if (sent < total) return base::Fail(ErrSourceShort);
      // The send is not done when the last byte is written; it succeeds only after the receiver
      // confirms what it got.
      TW_ASSIGN_OR_RETURN(base::Bytes final_record, cryptor->readRecord());
      base::Result<jsonrecord::Raw> value =
          jsonrecord::ReadRaw(base::AsText(final_record), jsonrecord::Policy::kKnownNames);
      if (!value) return base::Fail("invalid final ack: " + value.error().Message());
      // A record of the wrong shape turns into an empty acknowledgement, which then fails the
      // check below like a refusal.
      const FinalAck ack = ReadPeer<FinalAck>(*value).value_or(FinalAck{});
      if (ack.ack != kAcceptedText) return base::Fail(ErrBadFinalAck);
      std::string theirs = ack.sha256;
      // A peer may write its digest in capitals, so letter case is levelled before the comparison.
      // An acknowledgement without a digest leaves `theirs` empty and fails as a mismatch.
      std::transform(theirs.begin(), theirs.end(), theirs.begin(), ::tolower);
      std::string mine = base::HexEncode(hash.Final());
      if (theirs != mine) {
        return base::Fail("receiver sha256 mismatch " + theirs + " vs " + mine);
      }
      return base::Ok();
    };
    base::Status st = steps();
    std::optional<base::Error> failure;
    if (!st) {
      failure = st.error();
      // The peer can be told why only once there is a key to encrypt with, and only while the
      // context still allows a write. A failure of this message is ignored so that the first error
      // stays the reported one.
      if (proto.HasKey() && !ctx.Done()) {
        (void)proto.WriteAppData(ctx, AppMessage::Error(failure->Message()));
      }
    }
    // The subscription goes first, so that the end of the context no longer acts on a connection
    // being closed here. The mailbox is closed under the caller's context, as `ctx` is already
    // ended when the operation is being destroyed.
    close_on_done.Reset();
    if (collector) collector->close();
    if (transport) transport->CloseAll();
    if (cryptor) cryptor->Close();
    (void)rc.Close(caller, Mood(failure));
    // Published last: whoever gets the result from Wait finds the connections closed and gets no
    // more progress calls.
    std::lock_guard lock(op.mu_);
    op.result_ = SendResult{!failure, failure};
    op.cv_.notify_all();
  }
};

// The address is checked before the seeks, so a bad setting leaves the file's position alone.
// `file` must outlive the returned operation, which goes on reading it.
base::Result<std::unique_ptr<SendOperation>> SendFile(const Client& c, const base::Context& ctx,
                                                      const std::string& name, ReadSeeker& file,
                                                      std::vector<SendOption> options) {
  if (auto st = validateRelayAddr(c); !st) {
    return base::Fail(base::Wrap("invalid TransitRelayAddress: %w", st.error()));
  }
  TW_ASSIGN_OR_RETURN(int64_t size, SizeBySeeking(file));
  TW_ASSIGN_OR_RETURN(auto metadata, Metadata(c));
  OfferBody offer{.file = FileOffer{.filename = name, .filesize = size, .tw_metadata = metadata}};
  return SendStarter::Start(c, ctx, std::move(offer), file, size, std::move(options));
}

// `zip` is the finished archive and must outlive the operation. The name has to be a single path
// component, so "", "..", "a/b" and "a\b" are refused, as are negative counts.
base::Result<std::unique_ptr<SendOperation>> SendDirectoryArchive(
    const Client& c, const base::Context& ctx, const std::string& name, ReadSeeker& zip,
    int64_t uncompressed_bytes, int64_t file_count, std::vector<SendOption> options) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos || uncompressed_bytes < 0 || file_count < 0) {
    return base::Fail(ErrInvalidDirectoryOffer);
  }
  TW_ASSIGN_OR_RETURN(int64_t size, SizeBySeeking(zip));
  TW_ASSIGN_OR_RETURN(auto metadata, Metadata(c));
  // The archive's own size is what travels and what progress is measured against; numbytes only
  // tells the peer how large the unpacked content is.
  OfferBody offer{.directory = DirectoryOffer{.tw_metadata = metadata,
                                              .dirname = name,
                                              .mode = "zipfile/deflated",
                                              .numbytes = uncompressed_bytes,
                                              .numfiles = file_count,
                                              .zipsize = size}};
  return SendStarter::Start(c, ctx, std::move(offer), zip, size, std::move(options));
}

// Best effort: a failed close does not replace the outcome of the transfer.
void IncomingMessage::CloseRendezvous(const std::optional<base::Error>& err) {
  if (rc_) (void)rc_->Close(ctx_, Mood(err));
}

// Returns once the offer is known. A text is acknowledged and complete at that point; a file or
// directory is still unanswered, and the first Read accepts it or Reject refuses it. `ctx` is kept
// in the message and governs those later calls as well.
base::Result<std::unique_ptr<IncomingMessage>> Receive(const Client& c, const base::Context& ctx,
                                                       const std::string& code) {
  std::unique_ptr<IncomingMessage> in(new IncomingMessage());
  in->ctx_ = ctx;
  in->client_ = c;
  std::string side = RandHex(5);
  in->rc_ = std::make_unique<rendezvous::Client>(c.url(), side, c.appID(), c.Continuous);
  rendezvous::Client& rc = *in->rc_;
  auto steps = [&]() -> base::Status {
    TW_RETURN_IF_ERROR(rc.Connect(ctx));
    TW_ASSIGN_OR_RETURN(std::string nameplate, nameplateFromCode(code));
    TW_RETURN_IF_ERROR(rc.AttachMailbox(ctx, nameplate));
    auto events = rc.MsgChan(ctx);
    in->proto_ = std::make_unique<clientProtocol>(rc, events, side, c.appID());
    clientProtocol& proto = *in->proto_;
    TW_RETURN_IF_ERROR(proto.WritePake(ctx, code));
    TW_RETURN_IF_ERROR(proto.ReadPake(ctx));
    TW_RETURN_IF_ERROR(proto.WriteVersion(ctx));
    TW_RETURN_IF_ERROR(proto.ReadVersion(ctx));
    if (c.VerifierOk) TW_RETURN_IF_ERROR(proto.CheckVerifier(ctx, c.VerifierOk));
    // Both kinds are collected from the start because their order is the peer's choice: our own
    // sender writes its transit message before the offer.
    TW_ASSIGN_OR_RETURN(auto collector, proto.Collect({Offer, Transit}));
    TW_ASSIGN_OR_RETURN(Json offer_msg, collector->waitFor(ctx, Offer));
    const std::optional<OfferBody> offer = ReadPeer<OfferBody>(AppMessage::Of(offer_msg).offer);
    if (!offer) return base::Fail(ErrNonFileOffer);
    auto raw_metadata = [](const std::optional<jsonrecord::Raw>& value) -> std::string {
      return value ? value->text : "";
    };
    if (offer->message) {
      TW_RETURN_IF_ERROR(proto.WriteAppData(
          ctx,
          AppMessage{.answer = AsValue(AnswerBody{.message_ack = std::string(kAcceptedText)})}));
      in->Type = TransferText;
      in->text_ = *offer->message;
      in->TransferBytes64 = in->UncompressedBytes64 = static_cast<int64_t>(in->text_.size());
      (void)rc.Close(ctx, "happy");
      in->transferInitialized_ = true;
      return base::Ok();
    }
    if (const auto& file = offer->file) {
      in->Type = TransferFile;
      in->Name = file->filename;
      in->FileMetadata = raw_metadata(file->tw_metadata);
      // A file travels as it is, so both sizes are equal. For a directory they differ: a 400-byte
      // zip of 1,000 bytes of files gives 400 to transfer and 1,000 uncompressed, and Read counts
      // against the 400.
      in->TransferBytes64 = in->UncompressedBytes64 = file->filesize;
      in->FileCount = 1;
    } else if (const auto& directory = offer->directory) {
      in->Type = TransferDirectory;
      in->Name = directory->dirname;
      in->FileMetadata = raw_metadata(directory->tw_metadata);
      in->TransferBytes64 = directory->zipsize;
      in->UncompressedBytes64 = directory->numbytes;
      in->FileCount = directory->numfiles;
    } else {
      return base::Fail(ErrNonFileOffer);
    }
    TW_ASSIGN_OR_RETURN(Json transit_msg, collector->waitFor(ctx, Transit));
    // Kept for initializeTransfer, which dials these hints only after the caller has accepted.
    TW_ASSIGN_OR_RETURN(in->peer_transit_,
                        jsonrecord::ParseFirstValue(AppMessage::Of(transit_msg).transit.text));
    // This side opens no listener; it makes the connection itself, directly or through the relay.
    // The key comes from the shared key and app ID, as on the sender's side.
    in->transport_ = std::make_unique<fileTransport>(deriveTransitKey(proto.SharedKey(), c.appID()),
                                                     c.appID(), c.relayAddr(), c.Continuous);
    auto mine = in->transport_->makeTransitMsg(false);
    if (!mine) return base::Fail(base::Wrap("make transit msg error: %w", mine.error()));
    TW_RETURN_IF_ERROR(
        proto.WriteAppData(ctx, AppMessage{.transit = jsonrecord::Raw{jsonrecord::Encode(*mine)}}));
    return base::Ok();
  };
  // A failure closes the mailbox with its mood, so the server does not wait for this side.
  if (auto st = steps(); !st) {
    (void)rc.Close(ctx, Mood(st.error()));
    return base::Fail(st.error());
  }
  return in;
}

IncomingMessage::~IncomingMessage() { (void)Close(); }

// Accepts the offer and connects. The answer goes first because the sender accepts a connection
// only after reading it. The mailbox is closed on success and failure alike, since from here on
// the two sides talk over the transit connection.
base::Status IncomingMessage::initializeTransfer() {
  auto run = [&]() -> base::Status {
    TW_RETURN_IF_ERROR(proto_->WriteAppData(
        ctx_, AppMessage{.answer = AsValue(AnswerBody{.file_ack = std::string(kAcceptedText)})}));
    TW_ASSIGN_OR_RETURN(TcpConnPtr conn, transport_->connectDirect(ctx_, peer_transit_));
    // An empty connection without an error means that no direct way worked, which leaves the relay
    // to try.
    if (!conn) {
      TW_ASSIGN_OR_RETURN(conn, transport_->connectViaRelay(ctx_, peer_transit_));
    }
    if (!conn) return base::Fail(ErrNoConnection);
    cryptor_ = std::make_unique<transportCryptor>(std::move(conn), transport_->TransitKey(),
                                                  "transit_record_sender_key",
                                                  "transit_record_receiver_key");
    stopCancel_ = cryptor_->Conn().CloseWhenDone(ctx_);
    return base::Ok();
  };
  base::Status st = run();
  CloseRendezvous(st ? std::nullopt : std::optional<base::Error>(st.error()));
  return st;
}

// Hands out at most the rest of one record per call: 16,368 bytes read through a 5,000-byte buffer
// come as 5,000, 5,000, 5,000 and 1,368. The call that delivers the last byte also sends the
// acknowledgement, and the next one reports the end. For an empty file the first call returns 0
// bytes and no error.
base::IoResult IncomingMessage::Read(base::MutableByteSpan out) {
  if (readErr_) return {0, *readErr_};
  if (Type == TransferText) {
    size_t n = std::min(out.size(), text_.size() - text_pos_);
    if (n == 0) {
      readErr_ = base::ErrEOF;
      return {0, base::ErrEOF};
    }
    std::memcpy(out.data(), text_.data() + text_pos_, n);
    text_pos_ += n;
    return {static_cast<int64_t>(n), std::nullopt};
  }
  if (Type != TransferFile && Type != TransferDirectory) {
    return {0, base::Error("unknown Receiver type " + std::to_string(Type))};
  }
  // Failures are kept, so later calls repeat the error instead of reading on from a broken stream.
  auto fail = [&](base::Error err) -> base::IoResult {
    readErr_ = err;
    return {0, std::move(err)};
  };
  if (auto err = ctx_.Err()) {
    if (cryptor_) cryptor_->Close();
    return fail(*err);
  }
  if (!transferInitialized_) {
    // Set before the attempt, because the attempt itself sends the acceptance and an accepted
    // offer can no longer be rejected.
    transferInitialized_ = true;
    if (auto st = initializeTransfer(); !st) return fail(st.error());
  }
  // A record is fetched only when the last one is used up and bytes are still owed. Asking for
  // more after the final byte would block, since the sender is then waiting for us.
  if (buf_pos_ == buf_.size() && TransferBytes64 != 0 && readCount_ < TransferBytes64) {
    auto record = cryptor_->readRecord();
    if (!record) {
      // The connection ended before the offered length; passing on a plain end would make a
      // cut-off file look whole.
      if (base::Is(record.error(), base::ErrEOF)) return fail(base::ErrUnexpectedEOF);
      return fail(record.error());
    }
    // With 100 bytes offered and 90 read, a record of 20 is refused whole and none of it reaches
    // the caller. buf_ is empty here, so readCount_ covers everything received so far.
    if (static_cast<int64_t>(record->size()) > TransferBytes64 - readCount_) {
      cryptor_->Close();
      return fail(ErrRecordTooLong);
    }
    buf_ = std::move(*record);
    buf_pos_ = 0;
  }
  size_t n = std::min(out.size(), buf_.size() - buf_pos_);
  if (n > 0) {
    std::memcpy(out.data(), buf_.data() + buf_pos_, n);
    // The digest covers the bytes exactly as handed out, in order, so it vouches for what the
    // caller got.
    sha256_.Update(base::ByteSpan(buf_.data() + buf_pos_, n));
  }
  buf_pos_ += n;
  readCount_ += static_cast<int64_t>(n);
  if (readCount_ == TransferBytes64) {
    readErr_ = base::ErrEOF;
    const std::string text = jsonrecord::Write(
        FinalAck{.ack = std::string(kAcceptedText), .sha256 = base::HexEncode(sha256_.Final())});
    if (auto st = cryptor_->writeRecord(base::AsBytes(text)); !st) {
      cryptor_->Close();
      // Replaces the end noted above: the caller has the bytes, but the sender was not told and
      // will not count the transfer as done. This is the one return that can carry data and an
      // error together.
      readErr_ = st.error();
      return {static_cast<int64_t>(n), st.error()};
    }
    stopCancel_.Reset();
    cryptor_->Close();
  }
  return {static_cast<int64_t>(n), std::nullopt};
}

// Possible once, and only before the first Read; a second call fails with ErrRejectAfterRead. It
// succeeds even if the peer could not be told, which then shows only in the mailbox mood.
base::Status IncomingMessage::Reject() {
  if (Type != TransferFile && Type != TransferDirectory) return base::Fail(ErrRejectType);
  if (readErr_) return base::Fail(*readErr_);
  if (transferInitialized_) return base::Fail(ErrRejectAfterRead);
  transferInitialized_ = true;
  auto st = proto_->WriteAppData(ctx_, AppMessage::Error("transfer rejected"));
  (void)rc_->Close(ctx_, st ? "happy" : "errory");
  return base::Ok();
}

// Ends the transit connection only. The mailbox is closed by Receive, initializeTransfer or
// Reject. The destructor calls this again, so it must stay repeatable.
base::Status IncomingMessage::Close() {
  stopCancel_.Reset();
  if (cryptor_) cryptor_->Close();
  return base::Ok();
}

}  // namespace wormhole
