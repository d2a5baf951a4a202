// Transfers of a product session against the test Companion: what the Companion is told, what
// it receives, and that a download arrives verified in the receive store or not at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/csplinkruntime/product_session_fixture.h"

namespace csplinkruntime {
namespace {

using namespace std::chrono_literals;
using testing::Text;

constexpr std::string_view kContent = "hello, Companion";
constexpr std::string_view kKey = "upload-key-000001";
constexpr std::string_view kDeadline = "2026-12-16T20:05:00Z";

std::string Hex(std::string_view content) {
  return base::HexEncode(primitives::Sha256(base::AsBytes(content)));
}

// What the Companion was told of a transfer.
struct SentArguments {
  std::string local_path;
  std::string transfer_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("local_path", &SentArguments::local_path),
      jsonrecord::Member("transfer_ref", &SentArguments::transfer_ref),
  };
};

struct SentCall {
  jsonrecord::Verbatim arguments;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("arguments", &SentCall::arguments),
  };
};

// The Companion's view of the last call it received: its arguments text and transfer reference.
std::pair<std::string, std::string> LastSent(const testing::ProductRoute& route) {
  auto payloads = testing::CallPayloads(route);
  if (payloads.empty()) return {};
  SentCall call;
  SentArguments args;
  if (!jsonrecord::ReadLenient(payloads.back(), call) ||
      !jsonrecord::ReadLenient(call.arguments.text, args)) {
    return {};
  }
  return {call.arguments.text, args.transfer_ref};
}

// A verified download's result.
struct Verified {
  std::string state, local_path, transfer_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &Verified::state),
      jsonrecord::Member("local_path", &Verified::local_path),
      jsonrecord::Member("transfer_ref", &Verified::transfer_ref),
  };
};

class ProductTransferTest : public testing::ProductSessionFixture {
 protected:
  std::string LocalFile(const std::string& name, std::string_view content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  linkapi::Call Upload(const std::string& arguments) {
    linkapi::Call call = CallOf("companion_transfer_upload", arguments);
    call.idempotency_key = kKey;
    call.deadline = kDeadline;
    return call;
  }
  linkapi::Call Download(const std::string& path) {
    return CallOf("companion_transfer_download",
                  R"({"path":")" + path + R"(","transfer_ref":"x"})");
  }
};

TEST_F(ProductTransferTest, AnUploadSendsTheVerifiedFileAndNeverItsPath) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  const std::string local = LocalFile("report.txt", kContent);
  const linkapi::Call call =
      Upload(R"({"local_path":")" + local +
             R"(","path":"/srv/a<b&c>.txt","transfer_ref":"mine","size":1,"sha256":"00",)"
             R"("mode":420.0,"tags":{"z":1,"a":[true,null]}})");
  const linkapi::Result got = session_->Call(base::Context::Background(), call);
  ASSERT_EQ(got.state, "completed") << (got.error ? got.error->message : "");
  EXPECT_EQ(got.result.text, R"({"local_path":")" + local + R"(","ok":true,"state":"verified"})");

  const auto [sent, ref] = LastSent(*primary_);
  EXPECT_EQ(ref.size(), 41u);
  EXPECT_TRUE(ref.starts_with("transfer:"));
  EXPECT_EQ(sent, R"({"local_path":"\u003ccontroller-local\u003e","mode":420,)"
                  R"("path":"/srv/a\u003cb\u0026c\u003e.txt","sha256":")" +
                      Hex(kContent) +
                      R"(","size":16,"tags":{"a":[true,null],"z":1},)"
                      R"("transfer_ref":")" +
                      ref + R"("})");
  const companionapp::BulkRecord received = primary_->companion->WaitForTransfer(ref);
  EXPECT_TRUE(received.verified);
  EXPECT_EQ(base::AsText(received.data), kContent);
}

TEST_F(ProductTransferTest, ASourceThatIsNoBoundedRegularFileIsRefusedBeforeAnyCall) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  const std::string file = LocalFile("real.txt", kContent);
  const std::string link = dir_.path() + "/link.txt";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string sparse = dir_.path() + "/sparse.img";
  {
    const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kProductTransferMaximum + 1)), 0);
    ::close(fd);
  }
  for (const std::string& path : {link, dir_.path(), sparse, dir_.path() + "/missing"}) {
    SCOPED_TRACE(path);
    const linkapi::Call call = Upload(R"({"local_path":")" + path + R"(","path":"/srv/x"})");
    const linkapi::Result got = session_->Call(base::Context::Background(), call);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->code, "TRANSFER_SOURCE_REJECTED");
    EXPECT_EQ(got.error->effect, "not_executed");
    EXPECT_TRUE(CallPayloads(*primary_).empty());
  }
  const struct {
    std::string arguments;
    std::string message;
  } invalid[] = {
      {R"({"path":"/srv/x"})", "local_path and path are required"},
      {R"({"local_path":")" + file + R"("})", "local_path and path are required"},
      {R"({"local_path":7,"path":"/srv/x"})", "local_path and path are required"},
      {R"(["/srv/x"])", "local_path and path are required"},
  };
  for (const auto& row : invalid) {
    const linkapi::Result got = session_->Call(base::Context::Background(), Upload(row.arguments));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->code, "ARGUMENTS_INVALID");
    EXPECT_EQ(got.error->message, row.message);
  }
  EXPECT_TRUE(CallPayloads(*primary_).empty());
}

TEST_F(ProductTransferTest, AnAnswerOtherThanCompletedIsReturnedWithoutBulkData) {
  for (const char* state : {"failed", "accepted"}) {
    SCOPED_TRACE(state);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(OpenSession({.call_state = state}));
    const std::string local = LocalFile("report.txt", kContent);
    for (const linkapi::Call& call :
         {Upload(R"({"local_path":")" + local + R"(","path":"/srv/x"})"), Download("/srv/x")}) {
      const linkapi::Result got = session_->Call(base::Context::Background(), call);
      EXPECT_EQ(got.state, state);
      EXPECT_EQ(got.request_id, call.request_id);
      if (std::string(state) == "failed") {
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->code, "OPERATION_FAILED");
      } else {
        EXPECT_EQ(got.operation_ref, "operation-1");
        EXPECT_EQ(got.effect, "not_executed");
      }
    }
    // Calls and bulk messages share one ordered channel: an answered call after them finds no
    // transfer at the Companion.
    session_->Call(base::Context::Background(), CallOf("companion_system_info"));
    EXPECT_TRUE(primary_->companion->TransferIDs().empty());
  }
}

TEST_F(ProductTransferTest, ADownloadArrivesVerifiedInTheReceiveStore) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  primary_->companion->PublishFile("/srv/report.txt",
                                   base::Bytes(kContent.begin(), kContent.end()));
  std::set<std::string> paths, refs;
  for (int i = 0; i < 2; ++i) {
    const linkapi::Result got =
        session_->Call(base::Context::Background(), Download("/srv/report.txt"));
    ASSERT_EQ(got.state, "completed") << (got.error ? got.error->message : "");
    Verified v;
    ASSERT_TRUE(jsonrecord::ReadLenient(got.result.text, v));
    EXPECT_EQ(v.state, "verified");
    EXPECT_EQ(v.transfer_ref, LastSent(*primary_).second);
    const std::filesystem::path path(v.local_path);
    EXPECT_TRUE(path.parent_path().filename().string().starts_with("application-bulk-"));
    EXPECT_EQ(path.parent_path().parent_path(), std::filesystem::path(run_dir_));
    std::ifstream in(v.local_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kContent);
    paths.insert(v.local_path);
    refs.insert(v.transfer_ref);
  }
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(refs.size(), 2u);
}

TEST_F(ProductTransferTest, AManifestOtherThanTheOneAskedForOpensNothing) {
  const struct {
    const char* name;
    std::function<void(companionapp::DownloadManifest&)> edit;
    std::string message;
  } rows[] = {
      {"another transfer", [](auto& m) { m.transfer_ref = "transfer:other"; },
       "authenticated download manifest rejected"},
      {"another direction", [](auto& m) { m.direction = "upload"; },
       "authenticated download manifest rejected"},
      {"a digest of 31 bytes", [](auto& m) { m.sha256.resize(62); },
       "authenticated download digest rejected"},
      {"a digest that is no hex", [](auto& m) { m.sha256[0] = 'g'; },
       "authenticated download digest rejected"},
      {"more than 1 TiB", [](auto& m) { m.size = kProductTransferMaximum + 1; },
       "authenticated download bounds rejected"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(OpenSession({.download_manifest_edit = row.edit}));
    primary_->companion->PublishFile("/srv/report.txt",
                                     base::Bytes(kContent.begin(), kContent.end()));
    const linkapi::Call call = Download("/srv/report.txt");
    const linkapi::Result got = session_->Call(base::Context::Background(), call);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->code, "APPLICATION_RESPONSE_INVALID");
    EXPECT_EQ(got.error->message, row.message);
    EXPECT_EQ(got.error->effect, "unknown");
    EXPECT_FALSE(primary_->adopted->bulk->Status(LastSent(*primary_).second));
    session_->Call(base::Context::Background(), CallOf("companion_system_info"));
    EXPECT_TRUE(primary_->companion->TransferIDs().empty());
  }
}

TEST_F(ProductTransferTest, ACallerWhoGivesUpWhileWaitingCancelsTheDownload) {
  ASSERT_NO_FATAL_FAILURE(OpenSession({.download_never_sent = true}));
  primary_->companion->PublishFile("/srv/report.txt",
                                   base::Bytes(kContent.begin(), kContent.end()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  linkapi::Result got;
  std::thread caller([&, ctx = ctx] { got = session_->Call(ctx, Download("/srv/report.txt")); });
  const std::string ref = primary_->companion->WaitForReady();
  cancel();
  caller.join();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, "TRANSFER_OUTCOME_UNKNOWN");
  EXPECT_EQ(got.error->message, "download did not reach verified local storage");
  EXPECT_EQ(got.error->effect, "unknown");
  EXPECT_EQ(primary_->companion->WaitForTransfer(ref).cancel_code, "caller_cancelled");
}

TEST_F(ProductTransferTest, WithADirectCompanionBothTransfersUseIt) {
  ASSERT_NO_FATAL_FAILURE(OpenSession({}, companionapp::ApplicationOptions{}));
  direct_->companion->PublishFile("/srv/report.txt", base::Bytes(kContent.begin(), kContent.end()));
  const std::string local = LocalFile("report.txt", kContent);
  EXPECT_EQ(session_
                ->Call(base::Context::Background(),
                       Upload(R"({"local_path":")" + local + R"(","path":"/srv/x"})"))
                .state,
            "completed");
  EXPECT_EQ(session_->Call(base::Context::Background(), Download("/srv/report.txt")).state,
            "completed");
  EXPECT_EQ(direct_->companion->TransferIDs().size(), 2u);
  EXPECT_TRUE(CallPayloads(*primary_).empty());
}

TEST(ProductTransferResultTest, TheResultIsExtendedWithSortedKeys) {
  const struct {
    std::string result, want;
  } rows[] = {
      {R"({"z":1,"state":"completed","a":"<"})",
       R"({"a":"\u003c","local_path":"/p","state":"verified","z":1})"},
      {"null", R"({"local_path":"/p","state":"verified"})"},
      {"[1]", R"({"local_path":"/p","state":"verified"})"},
      {"", R"({"local_path":"/p","state":"verified"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(augmentTransferResult(row.result, {{"state", "verified"}, {"local_path", "/p"}}),
              row.want);
  }
}

}  // namespace
}  // namespace csplinkruntime
