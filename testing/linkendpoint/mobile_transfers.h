#ifndef TESTING_LINKENDPOINT_MOBILE_TRANSFERS_H_
#define TESTING_LINKENDPOINT_MOBILE_TRANSFERS_H_

// The test Mobile's file transfers: "mobile_transfer_download_from_target" and
// "mobile_transfer_upload_to_target" answered with transfer descriptors that name an HTTPS
// endpoint the test runs (the paths of the peer
// companion-e2ee/cmd/tw-link/transfer/mobile_transfer_peer.py), and "mobile_transfer_acknowledge"
// and "mobile_transfer_cancel" recorded. The Mobile itself moves no bytes: what it states of a
// file is what the test published.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linkendpoint {

struct MobileTransferEndpoint {
  std::string base_url;         // "https://127.0.0.1:PORT", without a final slash
  std::string certificate_pem;  // the endpoint's one certificate
  int64_t max_chunk_bytes = 262144;
};

class MobileTransfers {
 public:
  explicit MobileTransfers(MobileTransferEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // A file on the target that a download may ask for by `target_path`: the endpoint serves
  // `content` at `url_path`.
  void Publish(std::string target_path, std::string url_path, std::string content);

  // The `result` value of one transfer operation (JSON text), or nothing when the Mobile refuses
  // it or has no such operation.
  std::optional<std::string> Result(std::string_view operation, std::string_view arguments);

  struct Seen {
    std::string operation;
    std::string transfer_ref;
  };
  // The acknowledgements and cancellations received, in order.
  std::vector<Seen> Confirmations() const;

 private:
  struct published {
    std::string url_path;
    std::string content;
  };
  std::optional<std::string> download(std::string_view arguments);
  std::optional<std::string> upload(std::string_view arguments);

  const MobileTransferEndpoint endpoint_;
  mutable std::mutex mu_;
  std::map<std::string, published> files_;
  std::vector<Seen> confirmations_;
  int next_ = 1;
};

}  // namespace linkendpoint

#endif  // TESTING_LINKENDPOINT_MOBILE_TRANSFERS_H_
