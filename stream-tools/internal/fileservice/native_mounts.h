#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_NATIVE_MOUNTS_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_NATIVE_MOUNTS_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "stream-tools/internal/fileapi/mounts.h"
#include "streaming-worker/continuous/clock.h"

namespace fileservice {

inline const base::Error& ErrMountMode =
    base::Sentinel("ungültiger oder nicht bestätigter Einbindungsmodus");
inline const base::Error& ErrNoController =
    base::Sentinel("native WebDAV-Einbindung benötigt das Mac-/Linux-Controllerpaket");
inline const base::Error& ErrMountSelection =
    base::Sentinel("ungültige Laufwerksauswahl oder Anzeigename");
inline const base::Error& ErrMountOwnerClosed =
    base::Sentinel("lokaler Einbindungsdienst geschlossen");
inline const base::Error& ErrShareMounted =
    base::Sentinel("diese Freigabe ist bereits eingebunden oder wird gerade bearbeitet");
inline const base::Error& ErrMountLimit =
    base::Sentinel("höchstens vier native Einbindungen gleichzeitig");
inline const base::Error& ErrMountID =
    base::Sentinel("Einbindungskennung konnte nicht erstellt werden");
inline const base::Error& ErrMountDirectory =
    base::Sentinel("privater Einbindungsstatus konnte nicht erstellt werden");
inline const base::Error& ErrControllerStart =
    base::Sentinel("nativer WebDAV-Controller konnte nicht gestartet werden");
inline const base::Error& ErrMountUnconfirmed = base::Sentinel(
    "native Einbindung wurde nicht bestätigt; Freigabe und Betriebssystem-Komponenten prüfen");
inline const base::Error& ErrMountTimeout =
    base::Sentinel("native Einbindung abgebrochen oder Zeitüberschreitung");
inline const base::Error& ErrMountNotFound = base::Sentinel("Einbindung nicht gefunden");
inline const base::Error& ErrMountEndedBadly =
    base::Sentinel("native Einbindung endete mit einem Fehler");
inline const base::Error& ErrEjectRunning =
    base::Sentinel("ein Auswurfversuch läuft bereits; bitte dessen Ergebnis abwarten");
inline const base::Error& ErrEjectChannel =
    base::Sentinel("privater Auswurfkanal nicht erreichbar; Einbindung prüfen");
inline const base::Error& ErrEjectUnclean =
    base::Sentinel("Auswerfen nicht sauber abgeschlossen; Betriebssystem-Einbindung prüfen");
inline const base::Error& ErrDriveBusy = base::Sentinel(
    "Laufwerk noch belegt oder Auswerfen abgelehnt; offene Dateien schließen und erneut "
    "auswerfen. Verbindung bleibt erhalten");
inline const base::Error& ErrEjectPending =
    base::Sentinel("Auswerfen noch nicht bestätigt; Verbindung bleibt bis zum Ergebnis erhalten");
inline const base::Error& ErrUncleanUnmount =
    base::Sentinel("native Einbindung nicht sauber ausgehängt");

inline constexpr size_t kLiveMountLimit = 4;

using fileapi::nativeMountState;

// A running mount controller as its owner talks to it: lines to its standard input, lines from
// its standard output, and its exit.
class MountController {
 public:
  virtual ~MountController() = default;
  virtual base::Status WriteLine(std::string_view line) = 0;
  virtual void CloseInput() = 0;
  // The next line of its standard output; none at its end.
  virtual std::optional<std::string> ReadLine() = 0;
  // Blocks until it has exited; none for a clean exit.
  virtual base::Status Wait() = 0;
};

using ControllerStarter = std::function<base::Result<std::unique_ptr<MountController>>(
    const std::string& path, const std::vector<std::string>& args)>;
using BoundFunc = std::function<std::pair<base::Context, base::CancelFunc>(
    const base::Context&, std::chrono::nanoseconds)>;

// What tests replace; empty members take the system's own.
struct NativeMountSeams {
  // The controller program; found beside this program's executable when empty.
  std::optional<std::string> controller;
  ControllerStarter start;
  // The 45 s and 15 s bounds.
  BoundFunc bound;
  // What those bounds and the status checks' period are measured on when `bound` is not set;
  // the system's continuous clock when null.
  std::shared_ptr<continuous::Clock> clock;
};

// The file service's owner of its native mounts: one controller process per mount, which asks
// this service's API for a gateway and has the system mount it. It starts them, follows their
// states, relays unmount requests and ends them all when the API shuts down. One mutex guards
// the closed flag, the map and every record's state; it is never held while waiting.
class nativeMountOwner : public std::enable_shared_from_this<nativeMountOwner> {
 public:
  static std::shared_ptr<nativeMountOwner> newNativeMountOwner(std::string connection_path,
                                                               std::string private_dir,
                                                               NativeMountSeams seams = {});
  nativeMountOwner(const nativeMountOwner&) = delete;
  nativeMountOwner& operator=(const nativeMountOwner&) = delete;

  bool supported() const { return !controller_.empty(); }
  base::Result<nativeMountState> mountMode(const base::Context& ctx, const std::string& share,
                                           const std::string& name, std::string mode,
                                           bool confirmed);
  base::Status unmount(const base::Context& ctx, const std::string& id);
  std::vector<nativeMountState> states();
  // Refuses further mounts and takes every mount down, one after the other; returns after the
  // last, whether or not each controller has ended. A later call returns once the first has.
  void close();

 private:
  struct Record;
  nativeMountOwner(std::string connection_path, std::string private_dir, NativeMountSeams seams);
  std::pair<base::Context, base::CancelFunc> Bound(const base::Context& parent,
                                                   std::chrono::nanoseconds timeout);
  void StartTasks(const std::shared_ptr<Record>& record);
  static bool Live(const Record& record);

  const std::string connection_path_;
  const std::string private_dir_;
  std::string controller_;
  NativeMountSeams seams_;

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Record>> mounts_;
  std::once_flag close_once_;
  // Each record's reader and waiter and each unmount request; last, so that going it joins them
  // while what they use is still there.
  base::JobRunner jobs_{base::Context::Background()};
};

// Whether a status file's text (its first 1024 bytes) says that the drive is mounted.
bool ParseMountStatus(std::string_view text);

// The controller program beside this program's executable: a regular file (not followed through
// a link) with an execute bit, or empty.
std::string FindMountController();

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_NATIVE_MOUNTS_H_
