#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_ERRORS_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_ERRORS_H_

#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace writefs {

// The write failures of a share. Each is one shared value that every layer recognises by
// identity; the texts are shown to users and cross the peer channel unchanged.
inline const base::Error& ErrNoSpace =
    base::Sentinel("Zieldatenträger ist voll oder das Speicherkontingent ist erschöpft");
inline const base::Error& ErrBusy = base::Sentinel("Remote-Datei oder Ordner ist gesperrt");
inline const base::Error& ErrWriteDenied =
    base::Sentinel("Der Remote-Benutzer hat keine Schreibberechtigung");
inline const base::Error& ErrPartialRemove =
    base::Sentinel("Löschen wurde nur teilweise abgeschlossen");
inline const base::Error& ErrWriteClosed = base::Sentinel("Schreibsitzung wurde beendet");
inline const base::Error& ErrUnknownWrite =
    base::Sentinel("Schreibvorgang ist nicht vorhanden oder nicht mehr verfügbar");
inline const base::Error& ErrLimit =
    base::Sentinel("Grenze für Schreibvorgänge oder Dateigröße erreicht");
inline const base::Error& ErrIncomplete =
    base::Sentinel("Schreibdaten sind unvollständig oder in falscher Reihenfolge");
inline const base::Error& ErrChecksum =
    base::Sentinel("Prüfsumme der Schreibdaten stimmt nicht überein");
inline const base::Error& ErrConflict =
    base::Sentinel("Schreibvorgang wurde mit einer anderen Entscheidung abgeschlossen");
inline const base::Error& ErrUnsupported =
    base::Sentinel("Dieser Schreibvorgang wird auf diesem Dateisystem noch nicht unterstützt");
inline const base::Error& ErrUnsafePath =
    base::Sentinel("Ungültiger oder nicht sicher erreichbarer Schreibpfad");

// Turns any write failure into a stable kind: a partial removal stays as it is; no space, busy
// and permission failures (the values above, or the system's ENOSPC, EDQUOT, EBUSY, ETXTBSY,
// EACCES, EPERM, EROFS) become ErrNoSpace, ErrBusy and ErrWriteDenied; anything else is returned
// unchanged.
base::Error ClassifyError(const base::Error& err);
base::Status ClassifyError(const base::Status& status);

// One error that reports several: the texts one per line, the first error reachable as the
// cause, so that a test for the failure that came first (a commit refused, say, before the abort
// of its stage also failed) still succeeds. An empty list is no error.
base::Status JoinErrors(const std::vector<base::Error>& errors);
base::Error JoinErrors(const base::Error& first, const base::Error& second);

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_ERRORS_H_
