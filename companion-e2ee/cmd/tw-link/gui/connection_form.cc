/*
 * Turns the text of the connection form into launch requests, and results into German text for the
 * window. Both request builders judge the password first, then the other fields, and return either
 * a complete request or one of the sentinel errors that nativeConnectionValidationStatus puts into
 * words. One builder takes an explicit host and port and checks them through relaySettings, the
 * other takes a public ID and no address. nativeRecentSessionLabel joins the kind, ID, local end
 * time and reason of a past session into one line. No state is kept between calls.
 */
#include "companion-e2ee/cmd/tw-link/gui/connection_form.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <optional>

#include "base/timestamp.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/linkruntime/descriptor.h"

namespace twlink {

namespace {

constexpr size_t kMaxConnectionIdentifier = 128;

// The session protocol's password rule; only the reason of a refusal is kept, the trimmed copy it
// returns is wiped as it goes.
base::Status passwordRule(base::ByteSpan password) {
  // Only success matters here; the parsed password is dropped at the end of the statement.
  if (base::Result<base::SecureBytes> parsed = linkruntime::ParsePassword(password)) {
    return {};
  }
  // The rule trims the same ASCII white space, so the trimmed length tells which bound failed.
  const size_t trimmed = TrimSpace(base::AsText(password)).size();
  // A password of "  abc  " has 7 bytes but 3 after trimming, so it is reported as too short. A
  // refusal with 8 or more trimmed bytes is reported as too long.
  return base::Fail(trimmed < 8 ? ErrPasswordTooShort : ErrPasswordTooLong);
}

bool validEndpointType(std::string_view type) { return type == "mobile" || type == "companion"; }

// The whole text has to be a number: "7443x" stops at the x and is refused, as is a value too
// large for int64_t. Ranges are not checked here, so "70000" parses and is left to
// relaySettings::Validate.
std::optional<int64_t> parsePort(std::string_view text) {
  int64_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

// Callers trim first, so the white space search finds only blanks inside the identifier. The bound
// counts bytes.
bool validConnectionIdentifier(std::string_view id) {
  return !id.empty() && id.size() <= kMaxConnectionIdentifier &&
         id.find_first_of(" \t\r\n") == std::string_view::npos;
}

base::SecureBytes copyOf(base::ByteSpan bytes) { return {bytes.begin(), bytes.end()}; }

// Maps a reason code to a German sentence. Codes that share a sentence, and unknown ones, mostly
// carry the code in brackets so that it can still be told which one occurred; the deliberate
// endings read simply as a finished session.
std::string reasonText(std::string_view reason) {
  const std::string word(reason);
  if (reason.empty()) return "Nicht verbunden.";
  if (reason == "timeout") return "Verbindung unerwartet beendet: Zeitüberschreitung (timeout).";
  if (reason == "peer_closed" || reason == "connection_closed") {
    return "Verbindung unerwartet beendet: Die Gegenstelle oder der Transport hat den Kanal "
           "geschlossen (" +
           word + ").";
  }
  if (reason == "session_ended" || reason == "local_cancelled" || reason == "local_disconnect") {
    return "Sitzung beendet.";
  }
  if (reason == "connection_reset") {
    return "Verbindung unerwartet beendet: Die Netzwerkverbindung wurde zurückgesetzt "
           "(connection_reset).";
  }
  if (reason == "identity_rejected" || reason == "authentication_failed") {
    return "Verbindung wegen einer fehlgeschlagenen Sicherheitsprüfung beendet (" + word + ").";
  }
  if (reason == "relay_unavailable" || reason == "endpoint_unavailable") {
    return "Verbindung unerwartet beendet: Relay oder Gegenstelle nicht mehr erreichbar (" + word +
           ").";
  }
  if (reason == "registry_unavailable") {
    return "Verbindung konnte wegen einer vorübergehend nicht erreichbaren Identitätsprüfung "
           "nicht fortgesetzt werden.";
  }
  return "Verbindung unerwartet beendet; genauer Grund noch nicht bekannt (" + word + ").";
}

}  // namespace

// The password is judged before the other fields, so a form with a short password and a bad host
// reports the password. The remaining fields share one error that does not tell which of them
// failed.
base::Result<nativeConnection> nativeConnectionRequest(std::string_view host, std::string_view port,
                                                       std::string_view endpoint_type,
                                                       std::string_view computer_id,
                                                       base::ByteSpan password,
                                                       std::string_view store_root,
                                                       bool check_updates) {
  const std::optional<int64_t> parsed_port = parsePort(TrimSpace(port));
  const std::string_view trimmed_host = TrimSpace(host);
  TW_RETURN_IF_ERROR(passwordRule(password));
  const std::string_view id = TrimSpace(computer_id);
  // Host and port get the same check as saved settings. An unparsable port becomes 0 here only to
  // fill the field, since the missing parsed_port refuses the form anyway.
  relaySettings settings{.Version = 1,
                         .Host = std::string(trimmed_host),
                         .Port = parsed_port.value_or(0),
                         .CheckUpdates = check_updates};
  if (!parsed_port || !settings.Validate() || !validEndpointType(endpoint_type) ||
      !validConnectionIdentifier(id)) {
    return base::Fail(ErrConnectionFields);
  }
  nativeConnection out{.settings = settings};
  // Address() is used after Validate() has passed; host " relay.example.org " with port "443"
  // gives "relay.example.org:443".
  out.request.RelayAddress = settings.Address();
  out.request.EndpointType = std::string(endpoint_type);
  out.request.ComputerID = std::string(id);
  // The request gets its own copy of the bytes as entered; passwordRule trimmed only for its
  // judgement.
  out.request.Password = copyOf(password);
  out.request.StoreRoot = std::string(store_root);
  return out;
}

// Same order of checks as nativeConnectionRequest, but no address is set in the request, and the
// ID must parse as a PublicID instead of merely being free of blanks.
base::Result<guiLaunchRequest> nativeIDConnectionRequest(std::string_view endpoint_type,
                                                         std::string_view computer_id,
                                                         base::ByteSpan password,
                                                         std::string_view store_root) {
  TW_RETURN_IF_ERROR(passwordRule(password));
  const base::Result<cspidentity::PublicID> id = cspidentity::ParsePublicID(TrimSpace(computer_id));
  if (!id || !validEndpointType(endpoint_type)) return base::Fail(ErrConnectionFields);
  guiLaunchRequest request;
  request.EndpointType = std::string(endpoint_type);
  // The ID is passed on in the parsed value's wire form, not as the user typed it.
  request.ComputerID = id->Wire();
  request.Password = copyOf(password);
  request.StoreRoot = std::string(store_root);
  return request;
}

std::string nativeConnectionValidationStatus(const base::Error& err) {
  if (base::Is(err, ErrPasswordTooShort)) return "Das Passwort ist zu kurz (mindestens 8 Zeichen).";
  if (base::Is(err, ErrPasswordTooLong))
    return "Das Passwort ist zu lang (höchstens 1024 Zeichen).";
  // ErrConnectionFields ends here, as does an error this function does not know.
  return "Bitte Ziel, ID und Passwort prüfen.";
}

std::string nativeRecentSessionLabel(std::string_view endpoint, std::string_view /*transport*/,
                                     std::string_view ended, std::string_view reason) {
  // An endpoint that does not begin with "companion" is labelled as a smartphone.
  const std::string kind =
      endpoint.size() > 8 && endpoint.starts_with("companion") ? "Zielrechner" : "Smartphone";
  // An endpoint that yields no ID still gets a complete line, with "unbekannt" in its place.
  std::string id = endpointComputerID(endpoint);
  if (id.empty()) id = "unbekannt";
  return kind + ": ID " + id + " · " + nativeLocalTime(ended) + " · " + reasonText(reason);
}

// Both failures, a text that does not parse and a time that localtime_r cannot convert, return the
// input, so the label shows something in either case. Fractions of a second are dropped.
std::string nativeLocalTime(std::string_view ended) {
  const std::optional<base::Timestamp> parsed = base::ParseTimestamp(ended);
  if (!parsed) return std::string(ended);
  const time_t seconds = static_cast<time_t>(parsed->seconds);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return std::string(ended);
  char text[64];
  // tm_mon counts from 0 and tm_year from 1900: 5 March 2024 is held as 5, 2 and 124 and printed
  // as "05.03.2024".
  std::snprintf(text, sizeof text, "%02d.%02d.%04d, %02d:%02d:%02d Uhr", local.tm_mday,
                local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace twlink
