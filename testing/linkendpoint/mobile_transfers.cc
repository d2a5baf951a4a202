/*
 * Answers the Mobile's transfer operations with descriptors that say where and how a file is to be
 * fetched or sent; published content is used here for its size and digest. A test first gives
 * Publish() the files that can be downloaded, then Result() sends each operation to download(),
 * upload() or the confirmation branch. They share one mutex, which each of them takes for itself,
 * so Result() must not hold it when it calls them. An absent value means a refusal.
 */
#include "testing/linkendpoint/mobile_transfers.h"

#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/hash.h"

namespace linkendpoint {

namespace {

struct downloadArguments {
  std::string path;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &downloadArguments::path),
  };
};

struct uploadArguments {
  std::string target_path;
  // No valid size is negative, so a size still at this start value makes upload() refuse the
  // request.
  int64_t size = -1;
  std::string sha256;
  std::string suggested_filename;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("target_path", &uploadArguments::target_path),
      jsonrecord::Member("size", &uploadArguments::size),
      jsonrecord::Member("sha256", &uploadArguments::sha256),
      jsonrecord::Member("suggested_filename", &uploadArguments::suggested_filename),
  };
};

struct confirmArguments {
  std::string transfer_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transfer_ref", &confirmArguments::transfer_ref),
  };
};

struct authorizationRecord {
  std::string scheme = "Bearer";
  std::string token;
  std::string placement = "Authorization header only";
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("scheme", &authorizationRecord::scheme),
      jsonrecord::Member("token", &authorizationRecord::token),
      jsonrecord::Member("placement", &authorizationRecord::placement),
  };
};

struct protectionRecord {
  std::string profile = "transport_tls";
  int64_t version = 1;
  bool e2ee = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("profile", &protectionRecord::profile),
      jsonrecord::Member("version", &protectionRecord::version),
      jsonrecord::Member("e2ee", &protectionRecord::e2ee),
  };
};

// Both directions share this record. A download sets suggested_filename and leaves max_chunk_bytes
// at 0; an upload leaves the name empty and takes its chunk limit from the endpoint.
struct descriptorRecord {
  std::string transfer_id;
  std::string direction;
  std::string state;
  std::string resource_url;
  std::string method;
  int64_t plaintext_size = 0;
  std::string plaintext_sha256;
  int64_t transport_size = 0;
  std::string transport_sha256;
  std::string suggested_filename;
  int64_t max_chunk_bytes = 0;
  std::string tls_certificate_sha256;
  std::string tls_certificate_pem;
  authorizationRecord authorization;
  protectionRecord content_protection;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transfer_id", &descriptorRecord::transfer_id),
      jsonrecord::Member("direction", &descriptorRecord::direction),
      jsonrecord::Member("state", &descriptorRecord::state),
      jsonrecord::Member("resource_url", &descriptorRecord::resource_url),
      jsonrecord::Member("method", &descriptorRecord::method),
      jsonrecord::Member("plaintext_size", &descriptorRecord::plaintext_size),
      jsonrecord::Member("plaintext_sha256", &descriptorRecord::plaintext_sha256),
      jsonrecord::Member("transport_size", &descriptorRecord::transport_size),
      jsonrecord::Member("transport_sha256", &descriptorRecord::transport_sha256),
      jsonrecord::Member("suggested_filename", &descriptorRecord::suggested_filename,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("max_chunk_bytes", &descriptorRecord::max_chunk_bytes,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("tls_certificate_sha256", &descriptorRecord::tls_certificate_sha256),
      jsonrecord::Member("tls_certificate_pem", &descriptorRecord::tls_certificate_pem),
      jsonrecord::Member("authorization", &descriptorRecord::authorization),
      jsonrecord::Member("content_protection", &descriptorRecord::content_protection),
  };
};

// The DER bytes of the PEM text's first block, as the Mobile states them by their digest.
std::string certificateDigest(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const size_t begin = pem.find(kBegin);
  const size_t end = pem.find(kEnd);
  // A missing marker, or an END ahead of the first BEGIN, gives an empty digest instead of an
  // underflowing length in the substr() below.
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return "";
  std::string body;
  // The BEGIN marker has 27 characters. With BEGIN at 0 and one 64-character line between two line
  // feeds, END stands at 93, so 93 - 0 - 27 = 66 characters are walked and 64 remain once the line
  // feeds are dropped.
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r') body.push_back(c);
  }
  std::optional<base::Bytes> der = base::Base64Decode(body);
  // Hashing the decoded DER makes the digest independent of how the PEM lines are wrapped. A body
  // that does not decode gives an empty digest.
  return der ? base::HexEncode(primitives::Sha256(*der)) : "";
}

std::string sha256Hex(std::string_view data) {
  return base::HexEncode(primitives::Sha256(base::AsBytes(data)));
}

}  // namespace

void MobileTransfers::Publish(std::string target_path, std::string url_path, std::string content) {
  std::lock_guard lock(mu_);
  // A second Publish() for the same target_path replaces the first. The url_path is later appended
  // to base_url with no separator, so it has to bring its own slash, as "/put/" does in upload().
  files_[std::move(target_path)] = {std::move(url_path), std::move(content)};
}

std::optional<std::string> MobileTransfers::Result(std::string_view operation,
                                                   std::string_view arguments) {
  if (operation == "mobile_transfer_download_from_target") return download(arguments);
  if (operation == "mobile_transfer_upload_to_target") return upload(arguments);
  if (operation == "mobile_transfer_acknowledge" || operation == "mobile_transfer_cancel") {
    confirmArguments args;
    if (!jsonrecord::ReadLenient(arguments, args) || args.transfer_ref.empty()) {
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    // Both operations get the same answer, so the recorded name is what tells an acknowledge from
    // a cancel. A repeated confirmation is recorded again.
    confirmations_.push_back({std::string(operation), args.transfer_ref});
    return R"({"transfer_ref":")" + args.transfer_ref + R"(","state":"closed"})";
  }
  return std::nullopt;
}

std::optional<std::string> MobileTransfers::download(std::string_view arguments) {
  downloadArguments args;
  if (!jsonrecord::ReadLenient(arguments, args)) return std::nullopt;
  // Held to the end, as file points into files_ and next_ is shared with upload().
  std::lock_guard lock(mu_);
  auto file = files_.find(args.path);
  // A path that was not published is refused before next_ moves, so refusals use up no transfer
  // number.
  if (file == files_.end()) return std::nullopt;
  const int64_t size = static_cast<int64_t>(file->second.content.size());
  const std::string digest = sha256Hex(file->second.content);
  // Content is described as travelling unchanged, so transport size and digest equal the plaintext
  // ones. The suggested name is what follows the last slash: for /a/b.txt rfind() gives 2 and
  // substr(3) is b.txt; with no slash npos + 1 wraps to 0 and the whole path is the name.
  descriptorRecord d{.transfer_id = "mobile-transfer-" + std::to_string(next_++),
                     .direction = "download_to_agent",
                     .state = "verified",
                     .resource_url = endpoint_.base_url + file->second.url_path,
                     .method = "GET",
                     .plaintext_size = size,
                     .plaintext_sha256 = digest,
                     .transport_size = size,
                     .transport_sha256 = digest,
                     .suggested_filename = args.path.substr(args.path.rfind('/') + 1),
                     .tls_certificate_sha256 = certificateDigest(endpoint_.certificate_pem),
                     .tls_certificate_pem = endpoint_.certificate_pem,
                     .authorization = {.token = std::string(64, 'd')}};
  // The descriptor sits one level deeper here, under "result"; upload() returns it bare.
  return R"({"result":)" + jsonrecord::Write(d) + "}";
}

std::optional<std::string> MobileTransfers::upload(std::string_view arguments) {
  uploadArguments args;
  // A size of 0 is accepted. The digest is checked by length alone: 64 characters, as a SHA-256
  // has in hexadecimal.
  if (!jsonrecord::ReadLenient(arguments, args) || args.target_path.empty() || args.size < 0 ||
      args.sha256.size() != 64) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  // Initializers run in the order written, so resource_url reads next_ after the increment: if
  // next_ is 4, the ID ends in 4 and the URL in /put/5.
  descriptorRecord d{.transfer_id = "mobile-transfer-" + std::to_string(next_++),
                     .direction = "upload_from_agent",
                     .state = "ready",
                     .resource_url = endpoint_.base_url + "/put/" + std::to_string(next_),
                     .method = "PUT",
                     .plaintext_size = args.size,
                     .plaintext_sha256 = args.sha256,
                     .transport_size = args.size,
                     .transport_sha256 = args.sha256,
                     .max_chunk_bytes = endpoint_.max_chunk_bytes,
                     .tls_certificate_sha256 = certificateDigest(endpoint_.certificate_pem),
                     .tls_certificate_pem = endpoint_.certificate_pem,
                     .authorization = {.token = std::string(64, 'e')}};
  return jsonrecord::Write(d);
}

std::vector<MobileTransfers::Seen> MobileTransfers::Confirmations() const {
  std::lock_guard lock(mu_);
  return confirmations_;
}

}  // namespace linkendpoint
