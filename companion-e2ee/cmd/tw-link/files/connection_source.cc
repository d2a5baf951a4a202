/*
 * Settles where a connection's credentials come from and loads them. selectConnectionSource looks
 * only at the options and names one source; the loaders then do the reading. Passwords from files,
 * saved sessions, prompts and input lines end in the linkruntime password parser, so they meet the
 * same rules, except what a replaced prompt returns. The replaceable prompt is the one piece of
 * state shared across calls. The routing directory and invitation helpers stand apart from that
 * path.
 */
#include "companion-e2ee/cmd/tw-link/files/connection_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "companion-e2ee/cmd/tw-link/files/hidden_prompt.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/linkstore/store.h"

namespace twlink {
namespace {

// A hidden line from a terminal as a password; a failed read is `failure`.
base::Result<base::SecureBytes> PromptedPassword(int terminal, std::string_view prompt,
                                                 const base::Error& failure) {
  // The prompt goes to standard error, so it does not mix with what the program writes to standard
  // output.
  base::Result<base::SecureBytes> line = readHiddenLine(terminal, STDERR_FILENO, prompt);
  if (!line) return base::Fail(failure);
  return linkruntime::ParsePassword(*line);
}

}  // namespace

base::Result<std::string_view> selectConnectionSource(const ConnectionSourceOptions& o) {
  // One of the three is enough to count as the ID source, so a saved session with a stray endpoint
  // type counts as two sources and fails.
  const bool by_id = !o.relay.empty() || !o.endpoint_type.empty() || !o.computer_id.empty();
  const int named = int{!o.descriptor_file.empty()} + int{!o.saved_session.empty()} + int{by_id};
  if (named != 1) return base::Fail(ErrSourceCount);
  if (!o.descriptor_file.empty()) {
    // The two sides are equal when both password sources are given or neither is: no file and no
    // stdin compares true with true.
    if (o.password_file.empty() == !o.password_stdin || !o.passphrase_file.empty()) {
      return base::Fail(ErrDescriptorPasswordSource);
    }
    return kSourceDescriptor;
  }
  if (!o.saved_session.empty()) {
    if (o.passphrase_file.empty() || !o.password_file.empty() || o.password_stdin) {
      return base::Fail(ErrSavedSessionSource);
    }
    return kSourceSaved;
  }
  if (o.endpoint_type != "mobile" && o.endpoint_type != "companion") {
    return base::Fail(ErrIDSource);
  }
  if (!o.relay.empty() || !o.passphrase_file.empty()) return base::Fail(ErrIDRelayOverride);
  // Only the verdict is used here; the parsed ID is dropped.
  TW_RETURN_IF_ERROR(cspidentity::ParsePublicID(o.computer_id));
  return kSourceID;
}

PasswordPrompt& promptPassword() {
  // Allocated once and never destroyed, so the returned reference stays valid even while the
  // process exits.
  static auto* prompt = new PasswordPrompt(interactivePasswordPrompt);
  return *prompt;
}

base::Result<base::SecureBytes> interactivePasswordPrompt() {
  if (::isatty(STDIN_FILENO) != 1) return base::Fail(ErrPasswordNotInteractive);
  return PromptedPassword(STDIN_FILENO, kPasswordPromptText, ErrPasswordPrompt);
}

base::Result<base::SecureBytes> loadIDPassword(std::string_view password_file, bool password_stdin,
                                               PasswordInput input) {
  if (!password_file.empty()) return linkruntime::ReadPassword(password_file);
  if (password_stdin) {
    // A terminal is read through its descriptor with echo off, and the stream is left alone; a
    // pipe or a negative descriptor falls through to the stream.
    if (input.fd >= 0 && ::isatty(input.fd) == 1) {
      return PromptedPassword(input.fd, kPasswordStdinPromptText, ErrPasswordStdinPrompt);
    }
    return readPasswordLine(input.stream);
  }
  // The first call fetches the current prompt, the second runs it.
  return promptPassword()();
}

base::Result<base::SecureBytes> readPasswordLine(base::Reader* input) {
  if (input == nullptr) return base::Fail(ErrPasswordStdinUnavailable);
  // One byte at a time, so that nothing behind the line is taken from the stream; one byte
  // beyond the bound shows a line that is too long.
  base::SecureBytes line;
  // Room for the longest line the loop can gather, so the password is not moved to a larger buffer
  // on the way.
  line.reserve(kMaxPasswordLine + 1);
  while (line.size() <= kMaxPasswordLine) {
    uint8_t byte = 0;
    base::IoResult r = input->Read(base::MutableByteSpan(&byte, 1));
    // A byte that arrives together with an error is still kept; the error counts only when no byte
    // came.
    if (r.count == 1) {
      line.push_back(byte);
      if (byte == '\n') break;
      continue;
    }
    // End of input ends the line as a line feed would, so a last line without one is accepted.
    if (r.err && base::Is(*r.err, base::ErrEOF)) break;
    if (r.err) return base::Fail(ErrPasswordLine);
  }
  // 4096 characters and then a line feed make 4097 bytes, which is refused although the text alone
  // would fit.
  if (line.size() > kMaxPasswordLine) return base::Fail(ErrPasswordLine);
  size_t end = line.size();
  if (end > 0 && line[end - 1] == '\n') {
    --end;
    if (end > 0 && line[end - 1] == '\r') --end;
  }
  return linkruntime::ParsePassword(base::ByteSpan(line.data(), end));
}

base::Result<base::SecureBytes> readPassphraseFile(std::string_view path) {
  TW_ASSIGN_OR_RETURN(base::SecureBytes file, readPrivate(path, kMaxPassphraseBytes));
  const std::string_view passphrase = TrimSpace(base::AsText(file));
  // The trimmed view points into `file`, which goes away on return, so the bytes are copied out.
  return base::SecureBytes(passphrase.begin(), passphrase.end());
}

base::Result<ConnectionMaterial> loadConnectionMaterial(std::string_view descriptor_file,
                                                        std::string_view password_file,
                                                        std::string_view saved_session,
                                                        std::string_view store,
                                                        std::string_view passphrase_file,
                                                        continuous::WallTime now) {
  if (saved_session.empty()) {
    linkruntime::ParsedDescriptor parsed = linkruntime::ReadDescriptor(descriptor_file, now);
    // An expired or malformed descriptor fails before the password file is opened.
    TW_RETURN_IF_ERROR(parsed.status);
    TW_ASSIGN_OR_RETURN(base::SecureBytes password, linkruntime::ReadPassword(password_file));
    return ConnectionMaterial{std::move(password), std::move(parsed.descriptor)};
  }
  TW_ASSIGN_OR_RETURN(base::SecureBytes passphrase, readPassphraseFile(passphrase_file));
  TW_ASSIGN_OR_RETURN(std::unique_ptr<linkstore::Store> sessions, linkstore::Store::Open(store));
  TW_ASSIGN_OR_RETURN(linkstore::SavedSession saved, sessions->Load(saved_session, passphrase));
  // The saved descriptor is judged again at `now`, since it may have expired after it was saved.
  linkruntime::ParsedDescriptor parsed = linkruntime::ParseDescriptor(saved.descriptor, now);
  TW_RETURN_IF_ERROR(parsed.status);
  TW_ASSIGN_OR_RETURN(base::SecureBytes password, linkruntime::ParsePassword(saved.password));
  return ConnectionMaterial{std::move(password), std::move(parsed.descriptor)};
}

base::Result<std::string> prepareMobileRegistryRoutingRoot(std::string_view store) {
  // A path passed as a C string ends at its first NUL, so the checks below would look at a shorter
  // path than the one returned.
  if (store.find('\0') != std::string_view::npos) return base::Fail(ErrRoutingRootUnavailable);
  const std::filesystem::path dir = std::filesystem::path(store) / kRoutingDirectory;
  // A store that does not exist yet is made as the store makes it: owner-only.
  if (!makeDirectories(dir.string())) return base::Fail(ErrRoutingRootUnavailable);
  struct stat st {};
  // lstat judges a link itself and not its target, so a link fails the directory test. Mode 0750
  // leaves 050 under the mask and is rejected.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_uid != ::geteuid()) {
    return base::Fail(ErrRoutingRootRejected);
  }
  return dir.string();
}

InvitationCheck invitationValidator(std::span<const InvitationCheck> checks) {
  if (checks.empty()) return nullptr;
  if (checks.size() == 1) return checks.front();
  // The refusal comes when the check is run, not when it is built.
  return [](continuous::WallTime) { return base::Status(base::Fail(ErrInvitationValidity)); };
}

}  // namespace twlink
