#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_ERRORS_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_ERRORS_H_

#include "base/error.h"

namespace readonlyfs {

// The read failures of a share. Each is one shared value that every layer (file service core,
// WebDAV gateway, the peer's client) recognises by identity; the texts are shown to users.
inline const base::Error& ErrAccessTimeUnsafe = base::Sentinel(
    "Zugriff verweigert: unveränderte Remote-Zugriffszeiten sind auf diesem Dateisystem nicht "
    "gewährleistet");
inline const base::Error& ErrInvalidPath =
    base::Sentinel("ungültiger oder nicht freigegebener Remote-Pfad");
inline const base::Error& ErrChanged =
    base::Sentinel("Remote-Datei wurde während des Lesens geändert; bitte erneut öffnen");
inline const base::Error& ErrClosed = base::Sentinel("Remote-Freigabe wurde beendet");
inline const base::Error& ErrNotFound = base::Sentinel("Remote-Eintrag ist nicht vorhanden");
inline const base::Error& ErrReadDenied = base::Sentinel(
    "Zugriff verweigert: der angemeldete Remote-Benutzer hat keine Leseberechtigung");
inline const base::Error& ErrLinkOrDevice = base::Sentinel(
    "Zugriff verweigert: Links, Geräte oder virtuelle Systemdateien werden nicht geöffnet");
// Raised by the file service core and the gateway for a peer's answers, never by the roots here.
inline const base::Error& ErrLocked = base::Sentinel(
    "Remote-Datei ist gesperrt oder wird exklusiv von einem anderen Programm verwendet");
inline const base::Error& ErrDriveUnavailable = base::Sentinel(
    "Remote-Laufwerk ist derzeit nicht verfügbar: kein Datenträger, getrenntes Netzlaufwerk oder "
    "nicht unterstützter Laufwerksanbieter. Bitte Freigabe nach Wiederverfügbarkeit erneuern");
inline const base::Error& ErrTimeout = base::Sentinel(
    "Remote-Dateizugriff hat zu lange gedauert; das Laufwerk oder die Verbindung antwortet nicht "
    "rechtzeitig. Bitte später erneut versuchen");

// The most names a listed directory may hold.
inline constexpr int kMaxDirectoryNames = 10000;

// "Remote-Ordner enthält mehr als 10000 Einträge".
base::Error TooManyEntriesError();

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_ERRORS_H_
