#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>

#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/linkruntime/session.h"

namespace twlink {

namespace {

struct classRow {
  std::string_view kind;
  std::array<std::string_view, 4> words;
};

// Tested in this order, the first match deciding: a relay's OPAQUE failure is an
// authentication failure, not a transport one.
constexpr std::array<classRow, 6> kClasses{{
    {"authentication", {"password", "opaque", "authentication", "credential"}},
    {"version", {"minimum", "release", "version", "partner rejected"}},
    {"occupied", {"already active", "already connected", "session is active", ""}},
    {"transport", {"relay", "dial", "network", "timeout"}},
    {"endpoint", {"not ready", "unavailable", "not running", ""}},
    {"security", {"identity", "signature", "integrity", ""}},
}};

constexpr std::string_view kTransportStatus =
    "Relay oder Netzwerk ist nicht erreichbar oder der Verbindungsaufbau dauerte zu lange.";
// Class `connection`, and a failure without a class, read "Verbindung konnte nicht hergestellt
// werden.".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kStatusTexts{{
    {"timeout", kTransportStatus},
    {"transport", kTransportStatus},
    {"version", "Die Produktversion der Gegenstelle ist für diese Verbindung nicht zugelassen."},
    {"occupied", "Die Sitzung ist bereits verbunden oder wird gerade verwendet."},
    {"endpoint", "Smartphone oder Zielrechner ist noch nicht verbindungsbereit."},
    {"security", "Die Sicherheitsprüfung der Gegenstelle ist fehlgeschlagen."},
    {"authentication", "Anmeldung fehlgeschlagen. Bitte ID und Passwort prüfen."},
}};

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Every error of the chain, the error itself first.
bool anyInChain(const base::Error& err, const std::function<bool(const base::Error&)>& test) {
  if (test(err)) return true;
  for (const base::Error& cause : err.Causes()) {
    if (anyInChain(cause, test)) return true;
  }
  return false;
}

// System errors reach the engine as the text the operating system gives their number (alone, or
// after the operation that failed), so that text is what names them.
bool isSystemError(const base::Error& err, int number) {
  const std::string_view text = std::strerror(number);
  return anyInChain(err, [text](const base::Error& e) {
    const std::string_view message = e.Message();
    return message == text || message.ends_with(": " + std::string(text));
  });
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string linkConnectionFailureCode(const std::optional<base::Error>& err) {
  if (!err) return "unknown";
  if (base::Is(*err, base::ErrCanceled)) return "local_cancelled";
  if (base::Is(*err, linkruntime::ErrRelayUnavailable)) return "relay_unavailable";
  if (base::Is(*err, base::ErrEOF) || base::Is(*err, base::ErrUnexpectedEOF)) return "peer_closed";
  if (isSystemError(*err, ECONNRESET)) return "connection_reset";
  if (isSystemError(*err, EPIPE) || base::Is(*err, cspcarrier::ErrClosed)) {
    return "connection_closed";
  }
  const std::string text = lowered(err->Message());
  if (containsAny(text, {"locator", "registration expired"})) return "endpoint_unavailable";
  if (containsAny(text, {"opaque", "login", "handshake"})) return "authentication_failed";
  if (containsAny(text, {"identity refresh unavailable"})) return "registry_unavailable";
  if (containsAny(text, {"identity", "binding"})) return "identity_rejected";
  if (containsAny(text, {"deadline", "timeout"})) return "timeout";
  return "transport_failed";
}

base::Error newGUILaunchFailure(std::string_view kind, const base::Error& cause) {
  return base::Error(std::string(kind) + ": " + cause.Message(), cause,
                     std::make_shared<guiLaunchFailure>(std::string(kind)));
}

base::Error classifyGUIChildFailure(std::string_view message, const base::Error& cause) {
  const std::string text = lowered(message);
  for (const classRow& row : kClasses) {
    for (std::string_view word : row.words) {
      if (!word.empty() && text.find(word) != std::string::npos) {
        return newGUILaunchFailure(row.kind, cause);
      }
    }
  }
  return newGUILaunchFailure("connection", cause);
}

std::string guiConnectionStatus(const base::Error& err) {
  const guiLaunchFailure* failure = base::As<guiLaunchFailure>(err);
  if (failure) {
    for (const auto& [kind, text] : kStatusTexts) {
      if (kind == failure->kind) return std::string(text);
    }
  }
  return "Verbindung konnte nicht hergestellt werden.";
}

base::Result<guiPrefill> validateGUIPrefill(std::string_view relay, std::string_view endpoint_type,
                                            std::string_view computer_id) {
  if (!relay.empty() || (endpoint_type != "mobile" && endpoint_type != "companion")) {
    return base::Fail(ErrPrefillRelay);
  }
  const base::Result<cspidentity::PublicID> id = cspidentity::ParsePublicID(computer_id);
  if (!id) return base::Fail(ErrPrefillComputerID);
  return guiPrefill{.EndpointType = std::string(endpoint_type), .ComputerID = id->Wire()};
}

}  // namespace twlink
