/*
 * Defines the fixed errors for product packages, grouped by the operation they belong to. Similar
 * conditions have separate values in each group, so the error alone tells a caller whether the
 * package itself, a helper or an archive was concerned. The texts are constant and name no file or
 * path. The variables are `inline` because the header defines them: without it, each source file
 * including the header would define the same names again and the link would fail.
 */
#ifndef COMPANION_E2EE_CSPPRODUCTPACKAGE_ERRORS_H_
#define COMPANION_E2EE_CSPPRODUCTPACKAGE_ERRORS_H_

#include "base/error.h"

namespace cspproductpackage {

// `decodeManifest` returns this for each of its failures: an unreadable record, another format or
// product, or an empty file list.
inline const base::Error& ErrManifestRejected = base::Sentinel("product package manifest rejected");
inline const base::Error& ErrBoundedRegularFile =
    base::Sentinel("bounded regular product file required");
inline const base::Error& ErrRegularPayload = base::Sentinel("regular product payload required");

// LoadContext
inline const base::Error& ErrManifestUnavailable =
    base::Sentinel("product package manifest unavailable");
inline const base::Error& ErrDirectoryUnavailable =
    base::Sentinel("product package directory unavailable");
inline const base::Error& ErrMetadataLocation =
    base::Sentinel("product package metadata location rejected");
inline const base::Error& ErrExecutableLocation =
    base::Sentinel("product package executable location rejected");
// `validEntry` returns just a bool, so the error for a bad entry is left to its caller.
inline const base::Error& ErrEntryRejected =
    base::Sentinel("product package manifest entry rejected");
// Separate from the entry error because `validEntry` checks just the length of the digest text;
// whether it is hex shows first in `decodeDigest`.
inline const base::Error& ErrDigestRejected =
    base::Sentinel("product package manifest digest rejected");
inline const base::Error& ErrPayloadRejected = base::Sentinel("product package payload rejected");
inline const base::Error& ErrExecutableNotDeclared =
    base::Sentinel("product package executable is not declared");
inline const base::Error& ErrReleaseUnavailable =
    base::Sentinel("product package release unavailable");
inline const base::Error& ErrReleaseRejected = base::Sentinel("product package release rejected");

// ResolvePayload
inline const base::Error& ErrHelperSelection = base::Sentinel("product helper selection rejected");
inline const base::Error& ErrHelperManifestUnavailable =
    base::Sentinel("product helper manifest unavailable");
// A manifest that changed has its own value, apart from one that is unavailable or rejected.
inline const base::Error& ErrHelperManifestChanged =
    base::Sentinel("product helper manifest changed");
inline const base::Error& ErrHelperManifestRejected =
    base::Sentinel("product helper manifest rejected");
inline const base::Error& ErrHelperPackageLocation =
    base::Sentinel("product helper package location rejected");
// Entry and digest are kept apart here too, as in the group above.
inline const base::Error& ErrHelperEntry = base::Sentinel("product helper entry rejected");
inline const base::Error& ErrHelperDigest = base::Sentinel("product helper digest rejected");
inline const base::Error& ErrHelperPayloadChanged =
    base::Sentinel("product helper payload changed");
inline const base::Error& ErrHelperNotDeclared = base::Sentinel("product helper not declared");

// ReadPayload
inline const base::Error& ErrArchiveManifestUnavailable =
    base::Sentinel("product archive manifest unavailable");
inline const base::Error& ErrArchiveManifestChanged =
    base::Sentinel("product archive manifest changed");
inline const base::Error& ErrArchiveUndeclared = base::Sentinel("product archive undeclared");
// Size has its own value, so it is not confused with an archive that is undeclared or unavailable.
inline const base::Error& ErrArchiveTooLarge = base::Sentinel("product archive too large");
inline const base::Error& ErrArchiveUnavailable = base::Sentinel("product archive unavailable");
inline const base::Error& ErrArchiveChanged = base::Sentinel("product archive changed");

}  // namespace cspproductpackage

#endif  // COMPANION_E2EE_CSPPRODUCTPACKAGE_ERRORS_H_
