/*
 * Receives an invitation as one JSON text over Magic Wormhole and turns it into a pending value
 * with a time budget. receivePendingOn leads the way: it expands the display code, has receiveText
 * run the exchange, parses and checks the text, and starts the budget last. Structure is checked
 * on receipt; the expiry needs a wall time and is checked by ValidateAt, which repeats the
 * structure check too. The address, digit, expiry and receive helpers have external linkage, while
 * the Companion's own structure check stays local.
 */
#include "companion-e2ee/cspwormhole/invitation.h"

#include <algorithm>

#include "base/host_port.h"
#include "companion-e2ee/cspwormhole/code.h"
#include "companion-e2ee/cspwormhole/text_receive.h"
#include "stream-tools/wormhole/client.h"

namespace cspwormhole {

const char* const kCompanionAppID = TW_WORMHOLE_COMPANION_APPID;
const char* const kMobileAppID = TW_WORMHOLE_MOBILE_APPID;

// True for an empty text, so the length has to be checked separately.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

AddressFault checkAddress(std::string_view address) {
  if (address.find_first_of("/\\@ \t\r\n") != std::string_view::npos ||
      address.find("://") != std::string_view::npos) {
    return AddressFault::kAddress;
  }
  auto split = base::SplitHostPortText(address);
  if (!split || split->first.empty()) return AddressFault::kAddress;
  std::optional<uint16_t> port = base::ParsePort(split->second);
  // Port 0 parses as a number but cannot be connected to, so it counts as a port fault like 65536.
  if (!port || *port == 0) return AddressFault::kPort;
  return AddressFault::kNone;
}

bool expiresWithin(const base::Timestamp& expires, continuous::WallTime now) {
  // A time at or before the epoch counts as "not set" and fails. The window leaves out its start
  // and includes its end: an expiry equal to `now` is refused, one exactly 15 minutes later is
  // accepted.
  if (now.time_since_epoch().count() <= 0) return false;
  return std::is_gt(expires.Compare(base::Timestamp::Of(now))) &&
         std::is_lteq(expires.Compare(base::Timestamp::Of(now + kInvitationLifetime)));
}

// Runs one exchange and returns the text, at most 2,048 bytes. The caller supplies the errors
// through `how`, so the wording fits the kind of invitation.
base::Result<std::string> receiveText(const base::Context& ctx, const std::string& code,
                                      const TextReceive& how) {
  wormhole::Client client;
  client.AppID = how.app_id;
  client.RendezvousURL = how.rendezvous;
  client.VerifierOk = how.verifier_ok;
  auto in = wormhole::Receive(client, ctx, code);
  // Every failure of the exchange becomes this one error, whether the code was wrong, the
  // connection failed or VerifierOk returned false.
  if (!in) return base::Fail(how.unavailable);
  wormhole::IncomingMessage& message = **in;
  // The announced size is tested before reading. A text announced at 2,049 bytes ends here with
  // `not_text`; `too_large` is for a stream that brings more than it announced.
  if (message.Type != wormhole::TransferText ||
      message.TransferBytes64 > static_cast<int64_t>(kMaxInvitationBytes)) {
    if (message.Type != wormhole::TransferText) (void)message.Reject();
    (void)message.Close();
    return base::Fail(how.not_text);
  }
  // One byte more than allowed, so that a text of exactly 2,048 bytes can be told from a longer
  // one.
  std::string text(kMaxInvitationBytes + 1, '\0');
  size_t have = 0;
  while (have < text.size()) {
    base::IoResult r = message.Read(
        base::MutableByteSpan(reinterpret_cast<uint8_t*>(text.data()) + have, text.size() - have));
    // The count is added before the error is looked at, so bytes that arrive together with the end
    // of the stream are kept.
    have += r.count;
    if (r.err) {
      // A read that fails before the end sets `have` to 2,049, so the partial text is dropped and
      // the caller gets `too_large`.
      if (!base::Is(*r.err, base::ErrEOF)) have = text.size();
      break;
    }
  }
  (void)message.Close();
  if (have > kMaxInvitationBytes) return base::Fail(how.too_large);
  text.resize(have);
  return text;
}

namespace {

// Lengths and fixed values come first and share the general error; only then do the ID, password
// and address get errors of their own. "1234" is too short and gives ErrCompanionInvalid, while
// "12345a" has a good length and gives ErrCompanionID.
base::Status companionStructure(const ConnectionData& d) {
  if (d.Format != "tw-companion-wormhole-v2" || d.CompanionID.size() < 5 ||
      d.CompanionID.size() > 12 || d.Password.size() != 48 || d.ExpiresAt.IsZero() ||
      (d.Search != "relay_password_private" && d.Search != "direct_lan_identity") ||
      d.MediaRelay.Status != "unavailable" || !d.MediaRelay.Address.empty()) {
    return base::Fail(ErrCompanionInvalid);
  }
  if (!allDigits(d.CompanionID)) return base::Fail(ErrCompanionID);
  if (!std::all_of(d.Password.begin(), d.Password.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return base::Fail(ErrCompanionPassword);
  }
  switch (checkAddress(d.Address)) {
    case AddressFault::kAddress:
      return base::Fail(ErrCompanionAddress);
    case AddressFault::kPort:
      return base::Fail(ErrCompanionPort);
    case AddressFault::kNone:
      break;
  }
  return base::Ok();
}

}  // namespace

base::Status ConnectionData::Validate(continuous::WallTime now) const {
  if (!expiresWithin(ExpiresAt, now)) return base::Fail(ErrCompanionInvalid);
  return companionStructure(*this);
}

template <>
base::Status Pending<ConnectionData>::ValidateAt(continuous::WallTime now) const {
  // Two clocks must both agree: the budget since receipt and the invitation's own expiry against
  // `now`. A default-made value has no limit and is refused. The exact reason is not passed on.
  if (!limit || !limit->RemainingChecked() || !data.Validate(now)) {
    return base::Fail(ErrPendingInvalid);
  }
  return base::Ok();
}

base::Result<ConnectionData> parseConnectionData(std::string_view text) {
  ConnectionData data;
  if (!jsonrecord::ReadStrict(text, data) || !companionStructure(data)) {
    return base::Fail(ErrPendingInvalid);
  }
  return data;
}

base::Status receivePendingOn(std::shared_ptr<continuous::Clock> clock, const base::Context* ctx,
                              std::string_view display_code, std::string_view rendezvous,
                              const VerifierFunc& verifier, PendingInvitation& out) {
  // Emptied first, so every early return below leaves no older invitation in `out`.
  out = PendingInvitation{};
  if (ctx == nullptr) return base::Fail(ErrNoContext);
  // A mistyped code is refused here, before any network traffic.
  auto code = expandCode(display_code);
  if (!code) return base::Fail(code.error());
  const base::Context& context = *ctx;
  TextReceive how{
      .app_id = kCompanionAppID,
      .rendezvous = std::string(rendezvous),
      .verifier_ok =
          [&context, verifier](const std::string& text) {
            if (verifier) verifier(text);
            // The callback's view of the verifier is not asked for. A caller who wants to stop
            // must cancel the context, which is tested right after the callback returns.
            return !context.Done();
          },
      .unavailable = ErrCodeUnavailable,
      .not_text = ErrNotCompanionInvitation,
      .too_large = ErrInvitationTooLarge,
  };
  auto text = receiveText(context, *code, how);
  if (!text) return base::Fail(text.error());
  auto data = parseConnectionData(*text);
  if (!data) return base::Fail(data.error());
  // Started after the exchange, so time spent waiting for the sender does not use up the 15
  // minutes.
  auto limit = cspcontinuous::newLimit(std::move(clock), kInvitationLifetime);
  if (!limit) return base::Fail(ErrReceiptClock);
  out = PendingInvitation{std::move(*data), std::move(*limit)};
  return base::Ok();
}

base::Status ReceivePending(const base::Context* ctx, std::string_view display_code,
                            std::string_view rendezvous, const VerifierFunc& verifier,
                            PendingInvitation& out) {
  return receivePendingOn(continuous::SystemClock(), ctx, display_code, rendezvous, verifier, out);
}

}  // namespace cspwormhole
