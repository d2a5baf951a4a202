#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_WRITE_TEST_SUPPORT_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_WRITE_TEST_SUPPORT_H_

// A writable gateway over a real temporary share for the write-side tests, and a raw HTTP client
// that can send what well-behaved clients never send (bodies that end early, odd paths).
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stream-tools/internal/readonlyfs/local.h"
#include "stream-tools/internal/webdavgateway/gateway_testing.h"
#include "stream-tools/internal/webdavgateway/local_writer.h"
#include "testing/rawhttp/raw_connection.h"
#include "testing/sharefs/temp_tree.h"

namespace webdavgateway {

using TestReply = rawhttp::Reply;
using TestHeaders = std::vector<std::pair<std::string, std::string>>;

// Standard padded base64, as Basic credentials carry it.
std::string Base64(std::string_view in);

using rawhttp::RawConnection;

// A started gateway: its address, its credentials and the warnings it reported.
class GatewayFixture : public ::testing::Test {
 protected:
  // The gateway goes before anything a derived fixture declares, such as the share it reads.
  void TearDown() override { gateway_.reset(); }
  // Starts the gateway over `share` as given by `options`; its warnings are collected.
  void StartOver(readonlyfs::Backend* share, Options options, TestSeams seams = {});
  // The Authorization value with the gateway's own Basic credentials.
  std::string Auth() const;
  static std::string H(const TestReply& r, std::string_view name);
  std::vector<std::string> Warnings();

  std::unique_ptr<Gateway> gateway_;
  std::string host_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

class WritableShareTest : public GatewayFixture {
 protected:
  // The share is the folder "share" inside the temporary tree; beside it lies "outside.txt".
  void SetUp() override;
  void TearDown() override;
  void Start(Options options = {}, TestSeams seams = {});
  void Stop();

  // The request text with Host, credentials and, for a body, its Content-Length.
  std::string RequestText(std::string_view method, std::string_view target,
                          const TestHeaders& headers, std::string_view body) const;
  TestReply Send(std::string_view method, std::string_view target, TestHeaders headers = {},
                 std::string_view body = {});
  std::string Url(std::string_view path) const { return "http://" + host_ + std::string(path); }

  // Every path below the temporary root with its content ("/" for folders, "->" for links).
  std::map<std::string, std::string> Tree() const;

  sharefs::TempTree tree_;
  std::unique_ptr<readonlyfs::Local> reader_;
  std::shared_ptr<writefs::Filesystem> root_;
  std::unique_ptr<LocalWriter> writer_;
  Writer* writer_override_ = nullptr;
};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_WRITE_TEST_SUPPORT_H_
