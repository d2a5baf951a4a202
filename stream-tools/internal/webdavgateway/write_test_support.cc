/*
 * Runs a webdavgateway over a temporary share and talks to it through raw HTTP connections. SetUp
 * builds the tree and opens the share twice, once for reading and once for writing; Start then
 * hands both sides to StartOver, which launches the gateway and records its host and port. Send
 * composes a request with RequestText and reads one reply, so it needs a started gateway. TearDown
 * undoes this in reverse, because the gateway holds plain pointers to the reader and the writer.
 */
#include "stream-tools/internal/webdavgateway/write_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <filesystem>

#include "base/encoding.h"
#include "stream-tools/internal/writefs/local.h"

namespace webdavgateway {

namespace http = boost::beast::http;

std::string Base64(std::string_view in) { return base::Base64Encode(base::AsBytes(in)); }

void WritableShareTest::SetUp() {
  tree_.Mkdir("share", 0755);
  tree_.Write("outside.txt", "outside the share");
  auto reader = readonlyfs::OpenLocal(tree_.Path("share"));
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  reader_ = std::move(*reader);
  auto root = writefs::OpenFilesystem(tree_.Path("share"));
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  root_ = *root;
  writer_ = std::make_unique<LocalWriter>(root_);
}

// Runs even when SetUp stopped at a failed assertion, hence the null checks. The gateway must be
// gone before the writer, and the writer before the root it was built on.
void WritableShareTest::TearDown() {
  Stop();
  writer_.reset();
  if (root_) (void)root_->Close();
  if (reader_) (void)reader_->Close();
}

void GatewayFixture::StartOver(readonlyfs::Backend* share, Options options, TestSeams seams) {
  auto g = StartForTesting(
      base::Context::Background(), share,
      [this](const base::Error& e) {
        // Warnings() copies the list under the same mutex, so a test can read it while the gateway
        // is still running.
        std::lock_guard lock(mu_);
        warnings_.push_back(e.Message());
      },
      std::move(options), std::move(seams));
  // A failed start returns from this method only, so callers continue without a new gateway.
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  gateway_ = std::move(*g);
  std::string url = gateway_->connection().URL;
  host_ = url.substr(7, url.find('/', 7) - 7);
  port_ = static_cast<uint16_t>(std::stoi(host_.substr(host_.find(':') + 1)));
}

std::string GatewayFixture::Auth() const {
  return "Basic " + Base64(gateway_->connection().Username + ":" + gateway_->connection().Password);
}

std::string GatewayFixture::H(const TestReply& r, std::string_view name) {
  auto it = r.find(boost::beast::string_view(name.data(), name.size()));
  return it == r.end() ? "" : std::string(it->value());
}

std::vector<std::string> GatewayFixture::Warnings() {
  std::lock_guard lock(mu_);
  return warnings_;
}

void WritableShareTest::Start(Options options, TestSeams seams) {
  // A writer in the options wins, then writer_override_, then the local writer from SetUp.
  if (!options.Writer) options.Writer = writer_override_ ? writer_override_ : writer_.get();
  StartOver(reader_.get(), std::move(options), std::move(seams));
}

void WritableShareTest::Stop() {
  if (!gateway_) return;
  EXPECT_TRUE(gateway_->closeWithin(std::chrono::seconds(15)).has_value());
  gateway_.reset();
}

std::string WritableShareTest::RequestText(std::string_view method, std::string_view target,
                                           const TestHeaders& headers,
                                           std::string_view body) const {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_length = false, has_host = false, has_auth = false;
  for (const auto& [k, v] : headers) {
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are compared in lower case, so a header given in any casing suppresses the generated
    // one. A test can thus declare a length that differs from the body it sends.
    has_length |= lower == "content-length" || lower == "transfer-encoding";
    has_host |= lower == "host";
    has_auth |= lower == "authorization";
  }
  if (!has_host) text += "Host: " + host_ + "\r\n";
  if (!has_auth) text += "Authorization: " + Auth() + "\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  if (!has_length && !body.empty())
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

TestReply WritableShareTest::Send(std::string_view method, std::string_view target,
                                  TestHeaders headers, std::string_view body) {
  RawConnection c(port_);
  EXPECT_TRUE(c.connected());
  c.Send(RequestText(method, target, headers, body));
  std::optional<TestReply> r = c.Read(method == "HEAD");
  // A missing reply is a non-fatal failure; the caller gets an empty reply and carries on.
  EXPECT_TRUE(r.has_value()) << method << " " << target;
  return r.value_or(TestReply{});
}

std::map<std::string, std::string> WritableShareTest::Tree() const {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(tree_.root());
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), tree_.root()).string();
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be recorded as "/".
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = tree_.Read(rel);
    }
  }
  return out;
}

}  // namespace webdavgateway
