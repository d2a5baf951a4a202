#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "base/option_set.h"
#include "companion-e2ee/cmd/tw-link/commands/command_output.h"
#include "companion-e2ee/cmd/tw-link/commands/link_commands.h"
#include "companion-e2ee/cmd/tw-link/files/connection_source.h"
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/linkruntime/descriptor.h"
#include "companion-e2ee/linkstore/store.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {
namespace {

constexpr size_t kSavedDescriptorBound = 65536;

struct SessionList {
  std::vector<linkstore::Metadata> sessions;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("sessions", &SessionList::sessions)};
};

struct SessionSaved {
  std::string state = "saved";
  linkstore::Metadata session;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &SessionSaved::state),
      jsonrecord::Member("session", &SessionSaved::session)};
};

struct SessionDeleted {
  std::string state = "deleted";
  std::string id;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("state", &SessionDeleted::state),
                                                jsonrecord::Member("id", &SessionDeleted::id)};
};

void StoreOption(base::OptionSet& options, std::string* store) {
  options.String("store", store, defaultStoreRoot(), "saved-session directory");
}

base::Status List(std::span<const std::string> args, base::Writer& out) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet options("session list", err);
  std::string store;
  StoreOption(options, &store);
  TW_RETURN_IF_ERROR(options.Parse(args));
  TW_ASSIGN_OR_RETURN(auto opened, linkstore::Store::Open(store));
  TW_ASSIGN_OR_RETURN(auto sessions, opened->List());
  return printRecord(out, SessionList{.sessions = std::move(sessions)});
}

base::Status Save(std::span<const std::string> args, base::Writer& out) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet options("session save", err);
  std::string id, label, descriptor_file, password_file, passphrase_file, store;
  options.String("id", &id, "", "bounded saved-session ID");
  options.String("label", &label, "", "non-secret display label");
  options.String("descriptor-file", &descriptor_file, "", "owner-only descriptor file");
  options.String("password-file", &password_file, "", "owner-only password file");
  options.String("passphrase-file", &passphrase_file, "", "owner-only vault passphrase file");
  StoreOption(options, &store);
  TW_RETURN_IF_ERROR(options.Parse(args));
  if (id.empty() || descriptor_file.empty() || password_file.empty() || passphrase_file.empty()) {
    return base::Fail("id, descriptor, password and passphrase files required");
  }
  TW_ASSIGN_OR_RETURN(base::SecureBytes descriptor,
                      readPrivate(descriptor_file, kSavedDescriptorBound));
  linkruntime::ParsedDescriptor parsed =
      linkruntime::ParseDescriptor(descriptor, continuous::SystemWallClock().Now());
  TW_RETURN_IF_ERROR(parsed.status);
  TW_ASSIGN_OR_RETURN(base::SecureBytes password, linkruntime::ReadPassword(password_file));
  TW_ASSIGN_OR_RETURN(const base::SecureBytes passphrase, readPassphraseFile(passphrase_file));
  TW_ASSIGN_OR_RETURN(auto opened, linkstore::Store::Open(store));
  linkstore::SavedSession session{
      .metadata = {.id = id, .label = label, .endpoint_type = parsed.descriptor.endpoint_type},
      .descriptor = std::move(descriptor),
      .password = std::move(password)};
  TW_ASSIGN_OR_RETURN(linkstore::Metadata saved, opened->Save(passphrase, session));
  return printRecord(out, SessionSaved{.session = std::move(saved)});
}

base::Status Delete(std::span<const std::string> args, base::Writer& out) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet options("session delete", err);
  std::string id, store;
  options.String("id", &id, "", "saved-session ID");
  StoreOption(options, &store);
  TW_RETURN_IF_ERROR(options.Parse(args));
  if (id.empty()) return base::Fail("saved-session ID required");
  TW_ASSIGN_OR_RETURN(auto opened, linkstore::Store::Open(store));
  TW_RETURN_IF_ERROR(opened->Delete(id));
  return printRecord(out, SessionDeleted{.id = id});
}

}  // namespace

base::Status sessionCommand(std::span<const std::string> args, base::Writer& out) {
  const std::string_view word = args.empty() ? std::string_view() : std::string_view(args.front());
  if (word == "list") return List(args.subspan(1), out);
  if (word == "save") return Save(args.subspan(1), out);
  if (word == "delete") return Delete(args.subspan(1), out);
  return base::Fail("usage: tw-link session save|list|delete");
}

}  // namespace twlink
