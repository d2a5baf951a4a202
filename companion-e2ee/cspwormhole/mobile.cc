/*
 * Turns a Mobile code into an invitation held under a time limit. The code's form is checked and
 * expanded, the text is received, parsed strictly and checked for structure, and the limit is made
 * last. Parsing does not compare the expiry with the present; that is left to Validate and
 * ValidateAt, which take the time from their caller.
 */
#include <algorithm>

#include "companion-e2ee/cspwormhole/code.h"
#include "companion-e2ee/cspwormhole/invitation.h"
#include "companion-e2ee/cspwormhole/text_receive.h"

namespace cspwormhole {
namespace {

base::Status mobileStructure(const MobileConnectionData& d) {
  // The view is given its length, 3, because a plain literal would end at the NUL and leave that
  // byte unsearched.
  const bool password_ok =
      d.Password.size() >= 8 && d.Password.size() <= 1024 &&
      d.Password.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if (d.Format != "tw-mobile-wormhole-v1" || d.MobileID.size() != 9 || d.MobileID[0] == '0' ||
      !password_ok || d.ExpiresAt.IsZero()) {
    return base::Fail(ErrMobileInvalid);
  }
  // Reached with nine characters and no leading zero: "12345678a" fails here with ErrMobileID,
  // while "012345678" has already failed above with ErrMobileInvalid.
  if (!allDigits(d.MobileID)) return base::Fail(ErrMobileID);
  switch (checkAddress(d.Address)) {
    case AddressFault::kAddress:
      return base::Fail(ErrMobileAddress);
    case AddressFault::kPort:
      return base::Fail(ErrMobilePort);
    case AddressFault::kNone:
      break;
  }
  return base::Ok();
}

}  // namespace

base::Status MobileConnectionData::Validate(continuous::WallTime now) const {
  // Expiry comes first, so expired data with a bad address reports ErrMobileInvalid, not
  // ErrMobileAddress.
  if (!expiresWithin(ExpiresAt, now)) return base::Fail(ErrMobileInvalid);
  return mobileStructure(*this);
}

template <>
base::Status Pending<MobileConnectionData>::ValidateAt(continuous::WallTime now) const {
  if (!limit || !limit->RemainingChecked() || !data.Validate(now)) {
    return base::Fail(ErrMobileInvalid);
  }
  return base::Ok();
}

base::Result<MobileConnectionData> parseMobileConnectionData(std::string_view text) {
  MobileConnectionData data;
  // The finer structure errors, such as ErrMobilePort, are folded into ErrMobileInvalid here.
  if (!jsonrecord::ReadStrict(text, data) || !mobileStructure(data)) {
    return base::Fail(ErrMobileInvalid);
  }
  return data;
}

base::Result<PendingMobileInvitation> receiveMobilePendingOn(
    std::shared_ptr<continuous::Clock> clock, const base::Context* ctx,
    std::string_view mobile_code, std::string_view rendezvous) {
  if (ctx == nullptr || !IsMobileCode(mobile_code)) return base::Fail(ErrMobileCodeFormat);
  // Drops the first character after trimming; substr(1) would throw on an empty view, so the
  // IsMobileCode check must come before it.
  std::string_view display = trimSpace(mobile_code).substr(1);
  if (!ValidDisplayCode(display)) return base::Fail(ErrMobileCodeFormat);
  auto code = expandCode(display);
  if (!code) return base::Fail(ErrMobileCodeFormat);
  TextReceive how{
      .app_id = kMobileAppID,
      .rendezvous = std::string(rendezvous),
      .verifier_ok = nullptr,
      .unavailable = ErrMobileCodeUnavailable,
      .not_text = ErrNotMobileInvitation,
      .too_large = ErrMobileTooLarge,
  };
  auto text = receiveText(*ctx, *code, how);
  if (!text) return base::Fail(text.error());
  auto data = parseMobileConnectionData(*text);
  if (!data) return base::Fail(data.error());
  auto limit = cspcontinuous::newLimit(std::move(clock), kInvitationLifetime);
  if (!limit) return base::Fail(ErrMobileReceiptClock);
  return PendingMobileInvitation{std::move(*data), std::move(*limit)};
}

base::Result<PendingMobileInvitation> ReceiveMobilePending(const base::Context* ctx,
                                                           std::string_view mobile_code,
                                                           std::string_view rendezvous) {
  return receiveMobilePendingOn(continuous::SystemClock(), ctx, mobile_code, rendezvous);
}

}  // namespace cspwormhole
