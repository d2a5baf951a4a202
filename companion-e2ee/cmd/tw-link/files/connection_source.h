#ifndef COMPANION_E2EE_CMD_TW_LINK_FILES_CONNECTION_SOURCE_H_
#define COMPANION_E2EE_CMD_TW_LINK_FILES_CONNECTION_SOURCE_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/linkruntime/descriptor.h"
#include "streaming-worker/continuous/clock.h"

// What the connection engine settles before it touches the network: which of the three sources
// the options name (a descriptor file, a saved session, or a Computer ID through the Registry),
// the operator's password (a file, a hidden prompt or one bounded line of input), the descriptor
// of a descriptor or saved-session source, and the private directory of the Mobile Registry
// routing store. Password and passphrase bytes live only in buffers that wipe themselves; a
// returned password is the caller's to drop.
namespace twlink {

inline constexpr std::string_view kSourceDescriptor = "descriptor";
inline constexpr std::string_view kSourceSaved = "saved";
inline constexpr std::string_view kSourceID = "id";

inline const base::Error& ErrSourceCount =
    base::Sentinel("exactly one descriptor, saved session or Computer-ID source is required");
inline const base::Error& ErrDescriptorPasswordSource =
    base::Sentinel("descriptor source requires exactly one password source");
inline const base::Error& ErrSavedSessionSource =
    base::Sentinel("saved session requires saved-session and passphrase-file");
inline const base::Error& ErrIDSource = base::Sentinel(
    "Computer-ID source requires endpoint-type mobile|companion and a Registry computer-id");
inline const base::Error& ErrIDRelayOverride =
    base::Sentinel("ID login uses the Registry target route; no Relay override is accepted");
inline const base::Error& ErrPasswordStdinPrompt = base::Sentinel("password stdin prompt failed");
inline const base::Error& ErrPasswordPrompt = base::Sentinel("password prompt failed");
inline const base::Error& ErrPasswordNotInteractive =
    base::Sentinel("password-file is required when stdin is not an interactive terminal");
inline const base::Error& ErrPasswordStdinUnavailable =
    base::Sentinel("password stdin is unavailable");
inline const base::Error& ErrPasswordLine =
    base::Sentinel("bounded password line required on stdin");
inline const base::Error& ErrRoutingRootUnavailable =
    base::Sentinel("private Mobile Registry routing directory unavailable");
inline const base::Error& ErrRoutingRootRejected =
    base::Sentinel("private Mobile Registry routing directory rejected");
inline const base::Error& ErrInvitationValidity =
    base::Sentinel("invitation validity binding unavailable");

// A password line on standard input holds at most this many bytes, its line feed included.
inline constexpr size_t kMaxPasswordLine = 4096;
inline constexpr size_t kMaxPassphraseBytes = 4096;
inline constexpr std::string_view kRoutingDirectory = "registry-routing";
inline constexpr std::string_view kPasswordPromptText = "Tarnwick password: ";
inline constexpr std::string_view kPasswordStdinPromptText = "Tarnwick password (input hidden): ";

// The options that name a source, as the connection commands take them.
struct ConnectionSourceOptions {
  std::string descriptor_file;
  std::string password_file;
  bool password_stdin = false;
  std::string saved_session;
  std::string passphrase_file;
  std::string relay;
  std::string endpoint_type;
  std::string computer_id;
};

// kSourceDescriptor, kSourceSaved or kSourceID, or the first rule the options break.
base::Result<std::string_view> selectConnectionSource(const ConnectionSourceOptions& options);

// The input a password may come from: a stream (absent when the command has none) and, when it
// is an operating-system file, its descriptor, so that a terminal is prompted with echo off.
struct PasswordInput {
  base::Reader* stream = nullptr;
  int fd = -1;
};

// The interactive prompt or a stand-in; it runs when neither a password file nor password input
// is asked for.
using PasswordPrompt = std::function<base::Result<base::SecureBytes>()>;
// The process-wide prompt, the interactive one on standard input until a caller replaces it.
PasswordPrompt& promptPassword();
// The interactive one: "Tarnwick password: " on standard error for a terminal on standard input.
base::Result<base::SecureBytes> interactivePasswordPrompt();

base::Result<base::SecureBytes> loadIDPassword(std::string_view password_file, bool password_stdin,
                                               PasswordInput input);

// One line of at most kMaxPasswordLine bytes, up to and including the first line feed, without
// its line feed and a carriage return before it, as a password. Reads no byte past the line.
base::Result<base::SecureBytes> readPasswordLine(base::Reader* input);

// The owner-only passphrase file of at most kMaxPassphraseBytes bytes, without the white space
// around it.
base::Result<base::SecureBytes> readPassphraseFile(std::string_view path);

struct ConnectionMaterial {
  base::SecureBytes password;
  linkruntime::Descriptor descriptor;
};

// The saved session `saved_session` of the store opened with the passphrase in
// `passphrase_file`, or else the descriptor file with the password file; a descriptor is
// judged at `now`.
base::Result<ConnectionMaterial> loadConnectionMaterial(std::string_view descriptor_file,
                                                        std::string_view password_file,
                                                        std::string_view saved_session,
                                                        std::string_view store,
                                                        std::string_view passphrase_file,
                                                        continuous::WallTime now);

// `registry-routing` inside the store directory, created owner-only if missing; an existing one
// must be a directory of the user's own (not a link) that grants nothing to group or others.
base::Result<std::string> prepareMobileRegistryRoutingRoot(std::string_view store);

// A check of an invitation against the wall time; empty means not checked here.
using InvitationCheck = std::function<base::Status(continuous::WallTime)>;
// None for no checks, the one check for one, and a check that always fails for more: two
// bindings cannot both be the invitation's.
InvitationCheck invitationValidator(std::span<const InvitationCheck> checks);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_FILES_CONNECTION_SOURCE_H_
