/*
 * Names the error values of the connection-attempt store, each a reference to one base::Sentinel
 * text. The validators in connection_records.cc hand them to base::Fail, one per broken rule, so
 * the order of checks there decides which value a caller sees when several rules fail. Because the
 * references are inline, source files that include this header share one variable per name, and
 * Sentinel runs once for it instead of once per source file.
 */
#ifndef COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_ERRORS_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_ERRORS_H_

// The texts of the connection-attempt store, one value each.

#include "base/error.h"

namespace csplinkruntime {

// validateIntake returns this for a wrong domain or a broken common field rule. Within a set the
// same record yields ErrIntakeSequence, because validateSequence learns only pass or fail.
inline const base::Error& ErrIntake = base::Sentinel("Link connection intake rejected");
inline const base::Error& ErrAttempt = base::Sentinel("Link connection attempt rejected");
// An active attempt must hold 0 in both TerminalAtMS and RetainUntilMS; one nonzero value is
// enough for this error.
inline const base::Error& ErrActiveTerminal =
    base::Sentinel("active Link connection attempt is terminal");
// Returned for a finished attempt whose terminal time is out of range or whose RetainUntilMS is
// not exactly kRetentionMS later: TerminalAtMS 1000 needs RetainUntilMS 34128001000.
inline const base::Error& ErrRetention =
    base::Sentinel("terminal Link connection attempt retention rejected");
// State matches none of the three known texts; an empty State ends here too.
inline const base::Error& ErrState = base::Sentinel("Link connection attempt state rejected");
// Concerns the set as a whole: its domain, version, revision or a count above 64.
inline const base::Error& ErrIntakeSet = base::Sentinel("Link connection intake set rejected");
// Stands for two cases: a record that fails on its own, and a ConnectionInfoID not greater than
// the one before it, which includes a duplicate.
inline const base::Error& ErrIntakeSequence =
    base::Sentinel("Link connection intake sequence rejected");
inline const base::Error& ErrIntakeRoute = base::Sentinel("Link connection intake route reused");
// A record that repeats both an earlier route handle and an earlier AttemptID gives
// ErrIntakeRoute, since the route is checked first.
inline const base::Error& ErrIntakeIdentity =
    base::Sentinel("Link connection intake attempt identity reused");
inline const base::Error& ErrAttemptSequence =
    base::Sentinel("Link connection attempt sequence rejected");
inline const base::Error& ErrAttemptRoute = base::Sentinel("Link connection attempt route reused");
inline const base::Error& ErrAttemptIdentity =
    base::Sentinel("Link connection attempt identity reused");
// Also replaces the more exact error of a bad attempt inside the chunk.
inline const base::Error& ErrChunk = base::Sentinel("Link connection attempt chunk rejected");
inline const base::Error& ErrIndex = base::Sentinel("Link connection attempt index rejected");
inline const base::Error& ErrDescriptor =
    base::Sentinel("Link connection attempt descriptor rejected");
inline const base::Error& ErrStoreRejected =
    base::Sentinel("Link connection attempt store rejected");
inline const base::Error& ErrVaultRejected =
    base::Sentinel("Link connection attempt Vault rejected");
inline const base::Error& ErrUnexpectedRecord =
    base::Sentinel("unexpected Link connection Vault record");
inline const base::Error& ErrUnexpectedClass =
    base::Sentinel("unexpected Link connection Vault record class");
inline const base::Error& ErrRetired = base::Sentinel("Link connection Vault namespace is retired");
inline const base::Error& ErrIntakeGraph = base::Sentinel("Link connection intake graph rejected");
inline const base::Error& ErrGraphIncomplete =
    base::Sentinel("Link connection attempt graph incomplete");
inline const base::Error& ErrChunkProof =
    base::Sentinel("Link connection attempt chunk proof rejected");
inline const base::Error& ErrMetadata = base::Sentinel("Link connection attempt metadata rejected");
// A set that already holds too many records fails validateIntakeSet with ErrIntakeSet, not with
// this value.
inline const base::Error& ErrIntakeCapacity =
    base::Sentinel("Link connection intake capacity unavailable");
inline const base::Error& ErrGraphRejected =
    base::Sentinel("Link connection attempt graph rejected");
inline const base::Error& ErrChunkEncoding =
    base::Sentinel("Link connection attempt chunk encoding rejected");
inline const base::Error& ErrIndexEncoding =
    base::Sentinel("Link connection attempt index encoding rejected");
// validateAttemptIndex answers an EncodedMetadataBytes above 1048576 with ErrIndex instead.
inline const base::Error& ErrMetadataCapacity =
    base::Sentinel("Link connection attempt metadata capacity unavailable");
inline const base::Error& ErrHandle = base::Sentinel("Link connection intake handle rejected");
inline const base::Error& ErrRecoveryRejected =
    base::Sentinel("Link connection restart recovery rejected");
inline const base::Error& ErrRecoveryClock =
    base::Sentinel("Link connection restart recovery clock rejected");
inline const base::Error& ErrRecoveryTime =
    base::Sentinel("Link connection restart recovery time rejected");
inline const base::Error& ErrNotReusable =
    base::Sentinel("Link connection attempt is not reusable");
inline const base::Error& ErrAttemptFreshness =
    base::Sentinel("Link connection attempt freshness rejected");
inline const base::Error& ErrIntakeCollision = base::Sentinel("Link connection intake collision");
inline const base::Error& ErrIntakeFreshness =
    base::Sentinel("Link connection intake freshness rejected");
inline const base::Error& ErrRouteCollision = base::Sentinel("Link connection route collision");
inline const base::Error& ErrIdentityUnavailable =
    base::Sentinel("Link connection attempt identity unavailable");
inline const base::Error& ErrFreshnessUnavailable =
    base::Sentinel("Link connection attempt freshness unavailable");
inline const base::Error& ErrPromotionRejected =
    base::Sentinel("Link connection attempt promotion rejected");
inline const base::Error& ErrPromotionFreshness =
    base::Sentinel("Link connection attempt promotion freshness rejected");
inline const base::Error& ErrIntakeChanged =
    base::Sentinel("Link connection intake changed before promotion");
inline const base::Error& ErrIntakeUnavailable =
    base::Sentinel("Link connection intake unavailable");
inline const base::Error& ErrAttemptCapacity =
    base::Sentinel("Link connection attempt capacity unavailable");
inline const base::Error& ErrAttemptCollision = base::Sentinel("Link connection attempt collision");
// The validators answer a set or index revision of 0 or above kMaxSigned with ErrIntakeSet or
// ErrIndex, not with this value.
inline const base::Error& ErrStateRevision =
    base::Sentinel("Link connection state revision exhausted");
inline const base::Error& ErrFailIntake = base::Sentinel("Link connection intake failure rejected");
inline const base::Error& ErrTerminalTransition =
    base::Sentinel("Link connection attempt terminal transition rejected");
inline const base::Error& ErrAttemptUnavailable =
    base::Sentinel("Link connection attempt unavailable");
inline const base::Error& ErrFailureClock =
    base::Sentinel("Link connection attempt failure clock rejected");
inline const base::Error& ErrConnectedFreshness =
    base::Sentinel("Link connection attempt connected publication freshness rejected");
// validateAttempt answers an out-of-range TerminalAtMS with ErrRetention, not with this value.
inline const base::Error& ErrTerminalTime =
    base::Sentinel("Link connection attempt terminal time rejected");
inline const base::Error& ErrTerminalConflict =
    base::Sentinel("Link connection attempt terminal state conflicts");

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_ERRORS_H_
