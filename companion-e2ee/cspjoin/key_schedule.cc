/*
 * Turns the join exporter and the transcript hash into two confirmation keys and the short code.
 * Each is a separate HKDF expansion of the same exporter, set apart by its label, so both sides
 * must agree on exporter, transcript and labels.
 */
#include "companion-e2ee/cspjoin/key_schedule.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/primitives/hkdf.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspjoin {

namespace {

// Binding `t` into the input gives another transcript other keys, even with the same exporter.
base::Result<base::SecureBytes> Expand(base::ByteSpan prk, std::string_view label, base::ByteSpan t,
                                       size_t length) {
  return primitives::HkdfSha256Expand(prk, cspwire::LabeledInput(label, t), length);
}

}  // namespace

base::Result<Derived> Derive(base::ByteSpan join_exporter, base::ByteSpan transcript_hash) {
  if (join_exporter.size() != 32 || transcript_hash.size() != 32) {
    return base::Fail(ErrDeriveInputs);
  }
  // The expanded outputs live in self-wiping buffers, so nothing is left behind on any path.
  TW_ASSIGN_OR_RETURN(auto agent,
                      Expand(join_exporter, kAgentConfirmationLabel, transcript_hash, 32));
  TW_ASSIGN_OR_RETURN(auto companion,
                      Expand(join_exporter, kCompanionConfirmationLabel, transcript_hash, 32));
  // Five bytes, or 40 bits, become eight base32 characters; another length would change the code
  // people compare.
  TW_ASSIGN_OR_RETURN(auto sas, Expand(join_exporter, kSasLabel, transcript_hash, 5));
  Derived out;
  out.AgentConfirmation = base::SecretArray<32>(agent);
  out.CompanionConfirmation = base::SecretArray<32>(companion);
  std::copy(sas.begin(), sas.end(), out.SASBytes.begin());
  out.SAS = base::Base32Encode(out.SASBytes);
  return out;
}

}  // namespace cspjoin
