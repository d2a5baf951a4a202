// The records read from tool results, on the same bytes: a record found always passes its own
// checks, a chunk is found only for the reference, offset and length asked for, and the answer
// encoder never writes a raw "<", ">", "&", line or paragraph separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifacts.h"

namespace {

void Metadata(const std::string& text) {
  auto m = twlink::decodeMCPArtifactMetadata(text, "a");
  if (m && (m->artifact_ref != "a" || m->size < 1 || m->size > twlink::kMcpArtifactMaximum ||
            m->sha256.size() != 64 || m->media_type.empty() || m->media_type.size() > 128)) {
    std::abort();
  }
  auto image = twlink::decodeMCPCapturedArtifact(text);
  if (image && image->media_type != "image/png" && image->media_type != "image/jpeg" &&
      image->media_type != "image/webp") {
    std::abort();
  }
}

void Chunk(const std::string& text) {
  auto chunk = twlink::decodeMCPArtifactChunk(text, "a", 0, 4);
  if (chunk && (chunk->artifact_ref != "a" || chunk->offset != 0 || chunk->length != 4)) {
    std::abort();
  }
}

void Encoded(const std::string& text) {
  twlink::mcpToolResult result{.content = {twlink::mcpTextItem(text)}};
  const std::string line = twlink::mcpWrite(result);
  for (std::string_view raw : {"<", ">", "&", "\n", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    if (line.find(raw) != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Metadata(text);
  Chunk(text);
  Encoded(text);
  for (const std::string& candidate : twlink::mcpProviderResultCandidates(text)) {
    if (candidate.empty()) std::abort();
  }
  twlink::mcpWholeArtifactRequest(text);
  return 0;
}
