#ifndef COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_ARTIFACTS_H_
#define COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_ARTIFACTS_H_

// Tool results that point at data on the target become verified local files in the private
// artifact directory and MCP content items. Every byte is checked against the size and SHA-256
// the target stated before an agent is offered it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_records.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/linkapi/records.h"

namespace twlink {

inline constexpr int64_t kMcpArtifactBlock = 262144;
inline constexpr int64_t kMcpArtifactMaximum = 33554432;

// The session and surroundings of one request.
struct mcpRequest {
  const base::Context& ctx;
  linkApplicationSession& session;
  const mcpBridgeSettings& settings;
};

struct mcpArtifactMetadata {
  std::string artifact_ref;
  std::string media_type;
  int64_t size = 0;
  std::string sha256;
  std::string download_path;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &mcpArtifactMetadata::artifact_ref),
      jsonrecord::Member("media_type", &mcpArtifactMetadata::media_type),
      jsonrecord::Member("size", &mcpArtifactMetadata::size),
      jsonrecord::Member("sha256", &mcpArtifactMetadata::sha256),
      jsonrecord::Member("download_path", &mcpArtifactMetadata::download_path,
                         jsonrecord::kOmitEmpty),
  };
};
using capturedArtifact = mcpArtifactMetadata;

struct artifactChunk {
  std::string artifact_ref;
  int64_t offset = 0;
  int64_t length = 0;
  std::string data_base64;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &artifactChunk::artifact_ref),
      jsonrecord::Member("offset", &artifactChunk::offset),
      jsonrecord::Member("length", &artifactChunk::length),
      jsonrecord::Member("data_base64", &artifactChunk::data_base64),
  };
};

// A completed `companion_transfer_download` as the product session finishes it.
struct mcpDownloadResult {
  std::string transfer_ref;
  std::string state;
  std::string local_path;
  int64_t size = -1;
  std::string sha256;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transfer_ref", &mcpDownloadResult::transfer_ref),
      jsonrecord::Member("state", &mcpDownloadResult::state),
      jsonrecord::Member("local_path", &mcpDownloadResult::local_path),
      jsonrecord::Member("size", &mcpDownloadResult::size),
      jsonrecord::Member("sha256", &mcpDownloadResult::sha256),
  };
};

struct mcpArtifactSummary {
  std::string artifact_ref;
  std::string state = "verified";
  std::string local_path;
  std::string uri;
  std::string media_type;
  int64_t size = 0;
  std::string sha256;
  int64_t transfer_ms = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &mcpArtifactSummary::artifact_ref),
      jsonrecord::Member("state", &mcpArtifactSummary::state),
      jsonrecord::Member("local_path", &mcpArtifactSummary::local_path),
      jsonrecord::Member("uri", &mcpArtifactSummary::uri),
      jsonrecord::Member("media_type", &mcpArtifactSummary::media_type),
      jsonrecord::Member("size", &mcpArtifactSummary::size),
      jsonrecord::Member("sha256", &mcpArtifactSummary::sha256),
      jsonrecord::Member("transfer_ms", &mcpArtifactSummary::transfer_ms),
  };
};

struct mcpMaterializedArtifact {
  mcpArtifactSummary summary;
  std::vector<mcpContentItem> items;
};

// The values a record is sought in: `result` itself, then its member `result` when that is
// present and not null.
std::vector<std::string> mcpProviderResultCandidates(std::string_view result);

std::optional<mcpArtifactMetadata> decodeMCPArtifactMetadata(std::string_view result,
                                                             std::string_view artifact_ref);
std::optional<capturedArtifact> decodeMCPCapturedArtifact(std::string_view result);
std::optional<artifactChunk> decodeMCPArtifactChunk(std::string_view result,
                                                    std::string_view artifact_ref, int64_t offset,
                                                    int64_t length);

bool mcpWholeArtifactRequest(std::string_view arguments);
bool verifyMCPImage(base::ByteSpan bytes, int64_t size, std::string_view sha256);

// The completed result's `result` value of `artifact_stat` or `artifact_read`.
base::Result<std::string> callMCPArtifactOperation(const mcpRequest& request,
                                                   std::string_view operation,
                                                   std::string arguments);

// A `companion_transfer_download` of `path`, its file then moved into the private directory
// (the receive store it arrived in goes with its session). The completed download result with
// `local_path` naming the moved file, or an error.
base::Result<mcpDownloadResult> downloadMCPPath(const mcpRequest& request, std::string_view path,
                                                std::string_view prefix);

// Moves the file of a verified download result from this session's receive store into the
// private directory, rewriting `local_path`; false when the result names no usable file.
bool adoptMCPDownload(const mcpRequest& request, mcpDownloadResult& download);

base::Result<mcpMaterializedArtifact> materializeMCPArtifact(const mcpRequest& request,
                                                             std::string_view arguments);

// The image of a capture result, as bytes and media type.
base::Result<std::pair<base::Bytes, std::string>> readMCPImageArtifact(const mcpRequest& request,
                                                                       std::string_view result);

// The resource link of a download result whose file is a regular file of the stated size.
std::optional<mcpContentItem> mcpDownloadedFileResource(const mcpDownloadResult& download);

struct mcpExecArtifacts {
  std::vector<mcpContentItem> links;
  std::vector<std::string> notes;
};
mcpExecArtifacts downloadMCPExecArtifacts(const mcpRequest& request, std::string_view result);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_ARTIFACTS_H_
