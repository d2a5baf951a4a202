/*
 * Results naming target data are decoded into metadata or captures, and the bytes are then fetched
 * by one of two routes. If a download path is stated, downloadMCPPath transfers the whole file and
 * adoptMCPDownload moves it from the session's receive store into the artifact directory. If that
 * route fails or yields other bytes, the artifact is read in blocks over the session. Either way
 * the stated size and digest must match before content items are built. No state is kept between
 * calls: session, clock, random source and environment arrive with the mcpRequest.
 */
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifact_store.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_bridge.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"

namespace twlink {
namespace {

using jsonrecord::Tree;

// Bounds the bulk transfer in downloadMCPPath only; block reads go through plain Call and end
// early through the request's context.
constexpr std::chrono::seconds kDownloadTimeout{300};

// Used in both directions: parsed from the tool's arguments and written again as the arguments of
// artifact_stat.
struct artifactRefArguments {
  std::string artifact_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &artifactRefArguments::artifact_ref),
  };
};
// Offset and length count bytes of the artifact itself, not characters of the Base64 text that
// carries them.
struct artifactReadArguments {
  std::string artifact_ref;
  int64_t offset = 0;
  int64_t length = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &artifactReadArguments::artifact_ref),
      jsonrecord::Member("offset", &artifactReadArguments::offset),
      jsonrecord::Member("length", &artifactReadArguments::length),
  };
};
struct downloadArguments {
  std::string path;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &downloadArguments::path),
  };
};
struct outputPath {
  std::string path;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &outputPath::path),
  };
};
// An absent stream and one with an empty path are different values here, but
// downloadMCPExecArtifacts treats both as having no artifact.
struct execOutputs {
  std::optional<outputPath> stdout_artifact;
  std::optional<outputPath> stderr_artifact;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("stdout_artifact", &execOutputs::stdout_artifact),
      jsonrecord::Member("stderr_artifact", &execOutputs::stderr_artifact),
  };
};

// Gate for sizes stated by the target, passed before a size drives a read loop or an allocation.
// An empty artifact is refused, as is one above kMcpArtifactMaximum. Only the length of the digest
// is checked here; its characters matter when it is compared with a computed one.
bool acceptableMetadata(const mcpArtifactMetadata& m) {
  return !m.artifact_ref.empty() && !m.media_type.empty() && m.media_type.size() <= 128 &&
         m.size >= 1 && m.size <= kMcpArtifactMaximum && m.sha256.size() == 64;
}

// The match is exact, so image/gif, or a type with parameters after it, is not inlined. A stored
// artifact of such a type still gets its link, while a capture of such a type is rejected.
bool inlineImageType(std::string_view media_type) {
  return media_type == "image/png" || media_type == "image/jpeg" || media_type == "image/webp";
}

// Supplies the varying part of both request IDs and local file names. It can fail, so callers
// check it before sending or creating anything under that name.
base::Result<std::string> token(const mcpRequest& request) {
  return guiRandomToken(18, request.settings.randomSource());
}

// The fallback text covers a context that is done but reports no error of its own.
base::Error contextError(const base::Context& ctx) {
  return ctx.Err().value_or(base::Error("context ended"));
}

// A clock that cannot be read counts as 0, so timing trouble never fails a transfer.
int64_t nowOf(const mcpRequest& request) {
  return request.settings.continuousClock().Now().value_or(0);
}

// The clock counts nanoseconds: a start of 5,000,000 and a present value of 12,900,000 give 7 ms.
// The clamp keeps a failed second reading, which is 0, from producing a negative duration.
int64_t elapsedMs(const mcpRequest& request, int64_t start) {
  return std::max<int64_t>(0, (nowOf(request) - start) / 1'000'000);
}

mcpContentItem resourceLink(const std::string& path, std::string name, std::string media_type,
                            int64_t size, std::string description) {
  return mcpContentItem{.type = "resource_link",
                        .mimeType = std::move(media_type),
                        .uri = mcpFileURI(path),
                        .name = std::move(name),
                        .size = size,
                        .description = std::move(description)};
}

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string is returned. With
// one, "/a/b.png" gives "b.png".
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The summary and items of a verified file; an image is read again whole to be inlined.
base::Result<mcpMaterializedArtifact> artifactItems(const mcpRequest& request,
                                                    const mcpArtifactMetadata& metadata,
                                                    const std::string& path, int64_t start) {
  mcpMaterializedArtifact out;
  out.summary = mcpArtifactSummary{.artifact_ref = metadata.artifact_ref,
                                   .local_path = path,
                                   .uri = mcpFileURI(path),
                                   .media_type = metadata.media_type,
                                   .size = metadata.size,
                                   .sha256 = metadata.sha256,
                                   .transfer_ms = elapsedMs(request, start)};
  // The order of items is fixed: summary text first, then the link, then the image if there is
  // one. The text is the same record that is returned as the summary.
  out.items.push_back(mcpTextItem(mcpWrite(out.summary)));
  out.items.push_back(
      resourceLink(path, baseName(path), metadata.media_type, metadata.size,
                   "Verified Tarnwick artifact stored locally outside the model context."));
  if (inlineImageType(metadata.media_type)) {
    // The file already lies at its final place, so its own directory is passed as the only
    // permitted root.
    base::Result<base::UniqueFd> fd =
        openReceivedFile(path, {path.substr(0, path.rfind('/'))}, metadata.size);
    base::Bytes bytes;
    base::Result<int64_t> count =
        fd ? readBounded(
                 fd->get(), metadata.size,
                 [&](base::ByteSpan data) { bytes.insert(bytes.end(), data.begin(), data.end()); })
           : base::Result<int64_t>(base::Fail("unreadable"));
    // A file that yields fewer bytes than stated must not be inlined as if it were whole.
    if (!count || *count != metadata.size) {
      return base::Fail("verified image could not be opened");
    }
    out.items.push_back(mcpImageItem(bytes, metadata.media_type));
  }
  return out;
}

// The bulk path: the downloaded file, hashed whole, replaces the block reads.
std::optional<mcpMaterializedArtifact> materializedMCPBulkArtifact(
    const mcpRequest& request, const mcpDownloadResult& download,
    const mcpArtifactMetadata& metadata, int64_t start) {
  // Returning nullopt anywhere in this function is not an error for the request;
  // materializeMCPArtifact then removes the file and reads blocks.
  if (download.state != "verified" || !download.local_path.starts_with('/') ||
      download.size != metadata.size) {
    return std::nullopt;
  }
  const std::string& path = download.local_path;
  base::Result<base::UniqueFd> fd =
      openReceivedFile(path, {path.substr(0, path.rfind('/'))}, metadata.size);
  if (!fd) return std::nullopt;
  // adoptMCPDownload compared the file with the digest in the download result. This compares it
  // with the digest in the artifact's metadata, since an intact transfer can still be of a
  // different file.
  base::Result<std::string> digest = hashOpenFile(fd->get(), metadata.size);
  if (!digest || !mcpSameDigest(*digest, metadata.sha256)) return std::nullopt;
  base::Result<mcpMaterializedArtifact> items = artifactItems(request, metadata, path, start);
  if (!items) return std::nullopt;
  return std::move(*items);
}

// Steps 4 to 8 of a whole artifact: the blocks, written as they arrive.
base::Result<mcpMaterializedArtifact> readArtifactBlocks(const mcpRequest& request,
                                                         const mcpArtifactMetadata& metadata,
                                                         int64_t start) {
  TW_ASSIGN_OR_RETURN(std::string dir,
                      mcpArtifactDirectoryFrom(request.settings.environmentLookup()));
  base::Result<std::string> name = token(request);
  if (!name) return base::Fail("local artifact name unavailable");
  const std::string path =
      dir + "/artifact-" + *name + std::string(mcpArtifactExtension(metadata.media_type));
  // The bytes go to a part file first. On each early return below, the part object goes out of
  // scope without Activate and its file is removed.
  TW_ASSIGN_OR_RETURN(mcpPartFile part, mcpPartFile::Create(path));
  primitives::Sha256Hasher hasher;
  // A size of 262145 gives two rounds: offset 0 with length 262144, then offset 262144 with length
  // 1. A size of exactly 262144 gives one round and no empty read after it.
  for (int64_t offset = 0; offset < metadata.size;) {
    if (request.ctx.Done()) return base::Fail(contextError(request.ctx));
    const int64_t length = std::min(kMcpArtifactBlock, metadata.size - offset);
    const std::string arguments = mcpWrite(artifactReadArguments{
        .artifact_ref = metadata.artifact_ref, .offset = offset, .length = length});
    base::Result<std::string> result =
        callMCPArtifactOperation(request, "artifact_read", arguments);
    if (!result) return base::Fail("artifact block unavailable");
    // The answer has to repeat the reference, offset and length that were asked for, so a block
    // belonging to another read cannot land at this position.
    std::optional<artifactChunk> chunk =
        decodeMCPArtifactChunk(*result, metadata.artifact_ref, offset, length);
    if (!chunk) return base::Fail("artifact block binding rejected");
    std::optional<base::Bytes> data = base::Base64Decode(chunk->data_base64);
    // The length stated in the chunk is only a claim; the decoded data must really have it. A
    // short block would otherwise shift all that follows.
    if (!data || static_cast<int64_t>(data->size()) != length) {
      return base::Fail("artifact block data rejected");
    }
    TW_RETURN_IF_ERROR(part.Write(*data));
    // Hashing the same buffer that was just written spares a second pass over the file.
    hasher.Update(*data);
    offset += length;
  }
  // The digest is compared before Activate, so bytes that fail the check never appear under the
  // final name.
  if (!mcpSameDigest(base::HexEncode(hasher.Final()), metadata.sha256)) {
    return base::Fail("artifact integrity check failed");
  }
  TW_RETURN_IF_ERROR(part.Activate());
  return artifactItems(request, metadata, path, start);
}

}  // namespace

// The outer value comes first, so decoders prefer it to the nested one. Empty input gives an empty
// list, which makes each decoder return nullopt. Text that does not parse as an object is still
// offered as it stands, and the decoder's own reading then refuses it.
std::vector<std::string> mcpProviderResultCandidates(std::string_view result) {
  std::vector<std::string> out;
  if (result.empty()) return out;
  out.emplace_back(result);
  base::Result<Tree> tree = jsonrecord::ParseFirstValue(result);
  if (!tree || !tree->is_object()) return out;
  const Tree* inner = jsonrecord::FindFolded(*tree, "result");
  // The nested value is encoded back to text because the decoders read their records from text.
  if (inner != nullptr && !inner->is_null()) out.push_back(jsonrecord::Encode(*inner));
  return out;
}

// A candidate that fails a check does not end the search: an outer record naming another reference
// is passed over and the nested one tried. Comparing the reference ties the metadata to the
// artifact that was asked for.
std::optional<mcpArtifactMetadata> decodeMCPArtifactMetadata(std::string_view result,
                                                             std::string_view artifact_ref) {
  for (const std::string& candidate : mcpProviderResultCandidates(result)) {
    mcpArtifactMetadata m;
    if (jsonrecord::ReadLenient(candidate, m) && m.artifact_ref == artifact_ref &&
        acceptableMetadata(m)) {
      return m;
    }
  }
  return std::nullopt;
}

// There is no reference to compare here, because the caller learns it from this very result.
// Instead the media type must be one that can be inlined.
std::optional<capturedArtifact> decodeMCPCapturedArtifact(std::string_view result) {
  for (const std::string& candidate : mcpProviderResultCandidates(result)) {
    capturedArtifact m;
    if (jsonrecord::ReadLenient(candidate, m) && acceptableMetadata(m) &&
        inlineImageType(m.media_type)) {
      return m;
    }
  }
  return std::nullopt;
}

// Only the binding to the request is checked. Callers still have to decode data_base64 and compare
// its size with the length.
std::optional<artifactChunk> decodeMCPArtifactChunk(std::string_view result,
                                                    std::string_view artifact_ref, int64_t offset,
                                                    int64_t length) {
  for (const std::string& candidate : mcpProviderResultCandidates(result)) {
    artifactChunk chunk;
    if (jsonrecord::ReadLenient(candidate, chunk) && chunk.artifact_ref == artifact_ref &&
        chunk.offset == offset && chunk.length == length) {
      return chunk;
    }
  }
  return std::nullopt;
}

// The reference must be the sole member: {"artifact_ref":"a"} qualifies, while adding "offset":0
// makes it a request for a part. An empty or non-string reference does not qualify either.
bool mcpWholeArtifactRequest(std::string_view arguments) {
  base::Result<Tree> tree = jsonrecord::ParseFirstValue(arguments);
  if (!tree || !tree->is_object() || tree->size() != 1) return false;
  const Tree* ref = jsonrecord::FindFolded(*tree, "artifact_ref");
  return ref != nullptr && ref->is_string() && !ref->get_ref<const std::string&>().empty();
}

// The cheap size comparison comes first, so bytes of the wrong length are not hashed.
bool verifyMCPImage(base::ByteSpan bytes, int64_t size, std::string_view sha256) {
  return static_cast<int64_t>(bytes.size()) == size &&
         mcpSameDigest(base::HexEncode(primitives::Sha256(bytes)), sha256);
}

// Each call gets a new request ID and carries no idempotency key, unlike the download below. Any
// state other than completed becomes one fixed error text, so the target's own failure is not
// passed on.
base::Result<std::string> callMCPArtifactOperation(const mcpRequest& request,
                                                   std::string_view operation,
                                                   std::string arguments) {
  base::Result<std::string> id = token(request);
  if (!id) return base::Fail("artifact request ID unavailable");
  linkapi::Call call{.request_id = "mcp-artifact-" + *id, .operation = std::string(operation)};
  call.arguments.text = std::move(arguments);
  linkapi::Result result = request.session.Call(request.ctx, call);
  if (result.state != linkapi::kStateCompleted) return base::Fail("artifact operation failed");
  return result.result.text;
}

// The file is checked in the receive store, moved, then checked again at its new place. local_path
// is rewritten only at the very end, so a false return leaves the download result as it came.
bool adoptMCPDownload(const mcpRequest& request, mcpDownloadResult& download) {
  // A result without a size keeps the default of -1 and is refused here. Zero is accepted, since
  // an empty file is a valid download even though it is not a valid artifact.
  if (download.transfer_ref.empty() || download.state != "verified" ||
      !download.local_path.starts_with('/') || download.size < 0) {
    return false;
  }
  // local_path arrives in a result and could name any file on this machine, so only the receive
  // stores of this session are permitted as roots.
  base::Result<base::UniqueFd> received = openReceivedFile(
      download.local_path, request.settings.storesOf(request.session), download.size);
  if (!received) return false;
  base::Result<std::string> digest = hashOpenFile(received->get(), download.size);
  if (!digest || !mcpSameDigest(*digest, download.sha256)) return false;
  base::Result<std::string> dir = mcpArtifactDirectoryFrom(request.settings.environmentLookup());
  base::Result<std::string> name = token(request);
  if (!dir || !name) return false;
  // The name does not depend on the media type, so a file from the bulk route ends in .bin even
  // when the block route would have chosen .png.
  const std::string target = *dir + "/download-" + *name + ".bin";
  if (!moveVerifiedFile(download.local_path, target, download.size, download.sha256)) {
    return false;
  }
  // What was moved is checked once more where it now lies: the name could have been replaced
  // between the check and the move.
  base::Result<base::UniqueFd> moved = openReceivedFile(target, {*dir}, download.size);
  base::Result<std::string> again =
      moved ? hashOpenFile(moved->get(), download.size) : base::Fail("moved file unusable");
  if (!again || !mcpSameDigest(*again, download.sha256)) {
    (void)unlink(target.c_str());
    return false;
  }
  download.local_path = target;
  return true;
}

// The prefix tells callers apart in the request ID, as in "mcp-image-" followed by the token. On
// success the file belongs to the caller, which must link it or remove it.
base::Result<mcpDownloadResult> downloadMCPPath(const mcpRequest& request, std::string_view path,
                                                std::string_view prefix) {
  if (path.empty()) return base::Fail("download path unavailable");
  base::Result<std::string> id = token(request);
  if (!id) return base::Fail("download request ID unavailable");
  const std::string request_id = std::string(prefix) + "-" + *id;
  linkapi::Call call{.request_id = request_id, .operation = "companion_transfer_download"};
  call.arguments.text = mcpWrite(downloadArguments{.path = std::string(path)});
  // The key is derived from the final argument text, so the arguments must be set first. The
  // request ID enters it in JSON form, with its quotes.
  call.idempotency_key = mcpIdempotencyKey(request.session.Identity().SessionID,
                                           mcpEncode(jsonrecord::Tree(request_id)), call.operation,
                                           call.arguments.text);
  linkapi::Result result = request.session.CallWithTimeout(request.ctx, call, kDownloadTimeout);
  if (result.state != linkapi::kStateCompleted) {
    return base::Fail("verified bulk download unavailable");
  }
  mcpDownloadResult download;
  if (!jsonrecord::ReadLenient(result.result.text, download) ||
      !adoptMCPDownload(request, download)) {
    return base::Fail("verified bulk download unavailable");
  }
  return download;
}

base::Result<mcpMaterializedArtifact> materializeMCPArtifact(const mcpRequest& request,
                                                             std::string_view arguments) {
  // Taken before the stat call, so transfer_ms also covers the metadata request and a bulk attempt
  // that came to nothing.
  const int64_t start = nowOf(request);
  artifactRefArguments args;
  if (!jsonrecord::ReadLenient(arguments, args) || args.artifact_ref.empty()) {
    return base::Fail("artifact ID required");
  }
  // The arguments are written anew from the parsed reference, so other members the caller sent do
  // not reach the target.
  base::Result<std::string> stat = callMCPArtifactOperation(
      request, "artifact_stat", mcpWrite(artifactRefArguments{args.artifact_ref}));
  if (!stat) return base::Fail("artifact metadata unavailable");
  std::optional<mcpArtifactMetadata> metadata = decodeMCPArtifactMetadata(*stat, args.artifact_ref);
  if (!metadata) return base::Fail("artifact metadata rejected");
  if (!metadata->download_path.empty()) {
    base::Result<mcpDownloadResult> download =
        downloadMCPPath(request, metadata->download_path, "mcp-artifact");
    // A failed download is not reported, because the block route below can still deliver the
    // artifact.
    if (download) {
      if (auto bulk = materializedMCPBulkArtifact(request, *download, *metadata, start)) {
        return std::move(*bulk);
      }
      // Moved out of the receive store but not the artifact: nothing links it.
      (void)unlink(download->local_path.c_str());
    }
  }
  return readArtifactBlocks(request, *metadata, start);
}

// Both routes collect the image in memory and compare it with the capture's digest; neither leaves
// a file behind.
base::Result<std::pair<base::Bytes, std::string>> readMCPImageArtifact(const mcpRequest& request,
                                                                       std::string_view result) {
  std::optional<capturedArtifact> image = decodeMCPCapturedArtifact(result);
  if (!image) return base::Fail("capture returned invalid image metadata");
  if (!image->download_path.empty()) {
    base::Result<mcpDownloadResult> download =
        downloadMCPPath(request, image->download_path, "mcp-image");
    base::Result<base::UniqueFd> fd =
        download
            ? openReceivedFile(download->local_path,
                               {download->local_path.substr(0, download->local_path.rfind('/'))},
                               image->size)
            : base::Result<base::UniqueFd>(base::Fail("no download"));
    base::Bytes bytes;
    // readBounded need not prove the file complete here, because verifyMCPImage compares both size
    // and digest before the bytes are used.
    const bool read = fd && readBounded(fd->get(), image->size, [&](base::ByteSpan data) {
                        bytes.insert(bytes.end(), data.begin(), data.end());
                      });
    // The image goes inline; the file it came in, moved out of the receive store, is no one's.
    if (download) (void)unlink(download->local_path.c_str());
    if (read && verifyMCPImage(bytes, image->size, image->sha256)) {
      return std::pair{std::move(bytes), image->media_type};
    }
  }
  // acceptableMetadata has already limited the size to 1 through 33554432, which bounds this
  // allocation.
  base::Bytes buffer(static_cast<size_t>(image->size));
  // For 600000 bytes the offsets are 0, 262144 and 524288, and the last length is 75712.
  for (int64_t offset = 0; offset < image->size; offset += kMcpArtifactBlock) {
    if (request.ctx.Done()) return base::Fail(contextError(request.ctx));
    const int64_t length = std::min(kMcpArtifactBlock, image->size - offset);
    base::Result<std::string> id = token(request);
    if (!id) return base::Fail("artifact request ID unavailable");
    linkapi::Call call{.request_id = "mcp-image-" + *id, .operation = "artifact_read"};
    call.arguments.text = mcpWrite(artifactReadArguments{
        .artifact_ref = image->artifact_ref, .offset = offset, .length = length});
    linkapi::Result read = request.session.Call(request.ctx, call);
    std::optional<artifactChunk> chunk =
        read.state == linkapi::kStateCompleted
            ? decodeMCPArtifactChunk(read.result.text, image->artifact_ref, offset, length)
            : std::nullopt;
    if (!chunk) return base::Fail("artifact chunk binding rejected");
    std::optional<base::Bytes> data = base::Base64Decode(chunk->data_base64);
    if (!data || static_cast<int64_t>(data->size()) != length) {
      return base::Fail("artifact chunk data rejected");
    }
    // The check above made the data exactly length bytes long, so the copy ends within the buffer.
    std::copy(data->begin(), data->end(), buffer.begin() + offset);
  }
  if (!verifyMCPImage(buffer, image->size, image->sha256)) {
    return base::Fail("captured image integrity check failed");
  }
  return std::pair{std::move(buffer), image->media_type};
}

// Reads the file's attributes but not its contents; for results of downloadMCPPath the digest was
// compared during adoption. An empty optional means no link is offered, not that the transfer
// failed.
std::optional<mcpContentItem> mcpDownloadedFileResource(const mcpDownloadResult& download) {
  if (download.transfer_ref.empty() || download.state != "verified" ||
      !download.local_path.starts_with('/') || download.size < 0) {
    return std::nullopt;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link is seen as a link and refused, whatever it
  // points to.
  if (lstat(download.local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != download.size) {
    return std::nullopt;
  }
  return resourceLink(download.local_path, baseName(download.local_path),
                      "application/octet-stream", st.st_size,
                      "Verified Tarnwick download stored locally outside the model context.");
}

// Trouble with one stream never fails the command's result: it becomes a note, and the other
// stream is still handled.
mcpExecArtifacts downloadMCPExecArtifacts(const mcpRequest& request, std::string_view result) {
  mcpExecArtifacts out;
  execOutputs outputs;
  bool found = false;
  for (const std::string& candidate : mcpProviderResultCandidates(result)) {
    execOutputs decoded;
    if (!jsonrecord::ReadLenient(candidate, decoded)) continue;
    // The first candidate with at least one usable path wins. An outer record that merely wraps
    // the real one has no such path and is passed over.
    if ((decoded.stdout_artifact && !decoded.stdout_artifact->path.empty()) ||
        (decoded.stderr_artifact && !decoded.stderr_artifact->path.empty())) {
      outputs = std::move(decoded);
      found = true;
      break;
    }
  }
  if (!found) return out;
  // The array holds pointers into outputs, which therefore has to outlive the loop. Its order puts
  // stdout before stderr in links and notes.
  const std::pair<std::string, const std::optional<outputPath>*> streams[] = {
      {"stdout", &outputs.stdout_artifact}, {"stderr", &outputs.stderr_artifact}};
  for (const auto& [stream, output] : streams) {
    if (!*output || (*output)->path.empty()) continue;
    base::Result<mcpDownloadResult> download =
        downloadMCPPath(request, (*output)->path, "mcp-exec-output-" + stream);
    if (!download) {
      out.notes.push_back(stream +
                          " artifact remains on the target and can be downloaded explicitly.");
      continue;
    }
    std::optional<mcpContentItem> link = mcpDownloadedFileResource(*download);
    if (!link) {
      out.notes.push_back(stream + " artifact transfer completed without a usable local resource.");
      continue;
    }
    // The stream is put before the local file name, giving for example "stderr-download-", the
    // token and ".bin". The file on disk keeps its own name.
    link->name = stream + "-" + link->name;
    link->description = "Verified " + stream + " from Tarnwick command execution.";
    out.links.push_back(std::move(*link));
  }
  return out;
}

}  // namespace twlink
