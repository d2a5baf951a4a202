#include "companion-e2ee/linkruntime/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "base/timestamp.h"
#include "base/unique_fd.h"
#include "companion-e2ee/e2ee/binding.h"

namespace linkruntime {

namespace {

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

bool IsSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

base::Status Descriptor::Validate(continuous::WallTime now) const {
  if (media_relay && (media_relay->status != "unavailable" || !media_relay->address.empty())) {
    return base::Fail(ErrDescriptorMediaRelay);
  }
  if (version != 1 || profile != "companion_e2ee_v1" || !e2ee::ValidEndpointType(endpoint_type) ||
      endpoint_id.empty() || computer_id.empty() || session_id.empty() || relay_address.empty() ||
      relay_address.find("://") != std::string::npos || grant_version <= 0 ||
      password_generation == 0) {
    return base::Fail(ErrDescriptorIdentity);
  }
  // The locator's own sentence is not passed on: the descriptor is what was wrong.
  if (!e2ee::PublicLocator(relay_address, endpoint_type, computer_id)) {
    return base::Fail(ErrDescriptorLocator);
  }
  if (!OneOf(credential_kind, {"", "temporary", "fixed"})) {
    return base::Fail(ErrDescriptorCredentialKind);
  }
  if (!OneOf(route_mode, {"", "automatic", "lan", "relay"})) {
    return base::Fail(ErrDescriptorRouteMode);
  }
  const std::optional<base::Timestamp> expires = base::ParseTimestamp(expires_at);
  if (!expires || expires->Compare(base::Timestamp::Of(now)) != std::strong_ordering::greater) {
    return base::Fail(ErrDescriptorExpired);
  }
  if (!e2ee::ValidRouteHandle(route_handle)) return base::Fail(ErrDescriptorRouteHandle);
  return base::Ok();
}

ParsedDescriptor ParseDescriptor(base::ByteSpan bytes, continuous::WallTime now) {
  ParsedDescriptor parsed;
  if (bytes.empty() || bytes.size() > kMaxDescriptorBytes ||
      !jsonrecord::Read(base::AsText(bytes), parsed.descriptor,
                        jsonrecord::Policy::kFoldedStrict)) {
    return ParsedDescriptor{.descriptor = {}, .status = base::Fail(ErrDescriptorJSON)};
  }
  parsed.status = parsed.descriptor.Validate(now);
  return parsed;
}

ParsedDescriptor ReadDescriptor(std::string_view path, continuous::WallTime now) {
  base::Result<base::SecureBytes> bytes = ReadPrivateFile(path, kMaxDescriptorBytes);
  if (!bytes) return ParsedDescriptor{.descriptor = {}, .status = base::Fail(bytes.error())};
  return ParseDescriptor(*bytes, now);
}

base::Result<base::SecureBytes> ParsePassword(base::ByteSpan bytes) {
  size_t begin = 0, end = bytes.size();
  while (begin < end && IsSpace(bytes[begin])) ++begin;
  while (end > begin && IsSpace(bytes[end - 1])) --end;
  if (end - begin < 8 || end - begin > 1024) return base::Fail(ErrPasswordFile);
  return base::SecureBytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                           bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

base::Result<base::SecureBytes> ReadPassword(std::string_view path) {
  // The file's bytes live in a buffer that wipes itself when it goes.
  TW_ASSIGN_OR_RETURN(base::SecureBytes contents, ReadPrivateFile(path, kMaxPasswordFileBytes));
  return ParsePassword(contents);
}

base::Result<base::SecureBytes> ReadPrivateFile(std::string_view path, size_t max) {
  // Without O_NONBLOCK a FIFO in its place would hold the open until a writer came.
  base::UniqueFd fd(
      ::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::Fail(ErrPrivateFile);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > max) {
    return base::Fail(ErrPrivateFile);
  }
  if ((st.st_mode & 077) != 0) {
    return base::Fail(base::Error("private file " + std::string(path) +
                                  " must not be accessible by group or world"));
  }
  // One byte more than allowed, to notice a file that grew after the check.
  base::SecureBytes contents(max + 1);
  size_t total = 0;
  while (total < contents.size()) {
    const ssize_t n = ::read(fd.get(), contents.data() + total, contents.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno));
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (total > max) return base::Fail(ErrPrivateFile);
  contents.resize(total);
  return contents;
}

}  // namespace linkruntime
