#include "companion-e2ee/cmd/tw-link/gui/mobile_lan_route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "companion-e2ee/linkruntime/descriptor.h"

namespace twlink {
namespace {

bool LowerHexByte(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Only the canonical dotted form passes: the address rebuilt from what was parsed must be the
// text itself, so no leading zeros, no names and no other families.
bool CanonicalLANDiscovery(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  const uint32_t value = ntohl(addr.s_addr);
  if (value == 0 || (value >> 28) == 0xE) return false;
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int port = std::stoi(std::string(port_text));
  if (port < 1 || port > 65535) return false;
  char rebuilt[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr, rebuilt, sizeof(rebuilt)) == nullptr) return false;
  return std::string(rebuilt) + ":" + std::to_string(port) == text;
}

void RemoveStagingDirectory(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

base::Result<guiLaunchRequest> preparedMobileLANRequest(base::ByteSpan descriptor,
                                                        std::string_view lan_discovery,
                                                        base::ByteSpan lan_key, bool fallback_relay,
                                                        continuous::WallTime now) {
  if (descriptor.empty() || descriptor.size() > kPreparedDescriptorMax ||
      lan_key.size() != kPreparedLANKeyBytes) {
    return base::Fail(ErrPreparedLANBounds);
  }
  if (!std::all_of(lan_key.begin(), lan_key.end(), LowerHexByte))
    return base::Fail(ErrPreparedLANKey);
  linkruntime::ParsedDescriptor parsed = linkruntime::ParseDescriptor(descriptor, now);
  const std::string& mode = parsed.descriptor.route_mode;
  if (!parsed.status || parsed.descriptor.endpoint_type != "mobile" ||
      (mode != "lan" && mode != "automatic") || (fallback_relay && mode != "automatic")) {
    return base::Fail(ErrPreparedLANDescriptor);
  }
  if (!CanonicalLANDiscovery(lan_discovery)) return base::Fail(ErrPreparedLANAddress);
  guiLaunchRequest request;
  request.Descriptor.assign(descriptor.begin(), descriptor.end());
  request.LANDiscovery = std::string(lan_discovery);
  request.LANAuthentication = base::SecureBytes(lan_key.begin(), lan_key.end());
  request.LANFallbackRelay = fallback_relay;
  request.EndpointType = "mobile";
  request.ComputerID = parsed.descriptor.computer_id;
  return request;
}

base::Result<stagedMobileLAN> preparedMobileLANStaging::stageMobileLANArguments(
    const guiLaunchRequest& request) {
  {
    base::Result<guiLaunchRequest> checked =
        preparedMobileLANRequest(request.Descriptor, request.LANDiscovery,
                                 request.LANAuthentication, request.LANFallbackRelay, wall_.Now());
    const bool bound = checked && checked->ComputerID == request.ComputerID &&
                       request.EndpointType == "mobile" && request.RelayAddress.empty() &&
                       request.LANAddress.empty() && !request.InvitationRoute;
    if (checked) base::Wipe(checked->Descriptor.data(), checked->Descriptor.size());
    if (!bound) return base::Fail(ErrPreparedLANBinding);
  }
  TW_RETURN_IF_ERROR(makeDirectories(request.StoreRoot));
  std::string dir = request.StoreRoot + "/" + std::string(kMobileLANStagingPrefix) + "XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return base::Fail(base::ErrnoError(errno));
  const std::string descriptor = dir + "/connection.json";
  const std::string key = dir + "/lan.key";
  base::Status written = write_(descriptor, request.Descriptor);
  if (written) written = write_(key, request.LANAuthentication);
  if (!written) {
    RemoveStagingDirectory(dir);
    return base::Fail(written.error());
  }
  std::vector<std::string> args = {
      "--store",         request.StoreRoot,    "--descriptor-file", descriptor,
      "--lan-discovery", request.LANDiscovery, "--lan-auth-file",   key,
      "--password-stdin"};
  if (request.LANFallbackRelay) args.push_back("--lan-fallback-relay");
  return stagedMobileLAN{.args = std::move(args),
                         .cleanup = [dir] { RemoveStagingDirectory(dir); }};
}

void removeStaleMobileLANStaging(std::string_view root) {
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(root, failed)) {
    if (!entry.path().filename().string().starts_with(kMobileLANStagingPrefix)) continue;
    struct stat st {};
    // Seen without following a link: a link named like a staging directory is left alone.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    RemoveStagingDirectory(entry.path().string());
  }
}

preparedHumanLAN preparedHumanLANRequest(agentBroker& broker, std::string_view endpoint_type,
                                         std::string_view computer_id, base::SecureBytes password,
                                         std::string_view store_root) {
  agentBroker::humanLANClaim taken =
      broker.takeHumanLANClaim(endpoint_type, computer_id, [&]() -> base::Status {
        TW_ASSIGN_OR_RETURN(base::SecureBytes checked, linkruntime::ParsePassword(password));
        base::Wipe(checked.data(), checked.size());
        return base::Ok();
      });
  if (!taken.handled) return {};
  if (!taken.status) return {.handled = true, .request = base::Fail(taken.status.error())};
  guiLaunchRequest request;
  request.Descriptor = std::move(taken.route.descriptor);
  request.LANDiscovery = taken.route.lan_discovery;
  request.LANAuthentication = std::move(taken.route.lan_authentication);
  request.LANFallbackRelay = taken.route.lan_fallback_relay;
  request.EndpointType = taken.route.endpoint_type;
  request.ComputerID = taken.route.computer_id;
  request.Password = std::move(password);
  request.StoreRoot = std::string(store_root);
  request.AgentClaimID = taken.route.agent_claim_id;
  return {.handled = true, .request = std::move(request)};
}

}  // namespace twlink
