/*
 * Runs mobile downloads and uploads against a Python HTTPS peer started once for the suite, while
 * a fake service records the calls the application session makes. A transfer test builds a
 * descriptor that agrees with some known content, hands it to the download or upload entry point,
 * and then checks the error text, the files left in the test's own store, and the acknowledge or
 * cancel operations recorded. Time comes from a fake clock, so a stalled exchange ends when the
 * test advances that clock. The suffix, descriptor, chain and upload preparation checks are also
 * called directly, without the peer.
 */
#include "companion-e2ee/cmd/tw-link/transfer/mobile_transfer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifacts.h"
#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"
#include "companion-e2ee/cmd/tw-link/transfer/pinned_transfer_client.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/server_process.h"
#include "testing/testca/test_ca.h"

namespace twlink {
namespace {

using std::chrono::seconds;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opening truncates, so a second write to the same path replaces the content. The temporary stream
// closes at the end of the statement, which puts the data in the file before the caller's next
// step reads it.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The peer's body pattern: byte i is (i * 7 + 3) % 251.
std::string Pattern(size_t size) {
  // The values start 3, 10, 17 and repeat after 251 bytes. As 262144 % 251 is 100, the upload
  // pieces start at phases 0, 100, 200 and 49, so a piece taken from a wrong offset has another
  // digest.
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + 3) % 251);
  return out;
}

std::string Sha256Hex(const std::string& data) {
  return base::HexEncode(primitives::Sha256(base::AsBytes(data)));
}

// Names come in directory order, which is not sorted. The tests therefore compare lists of no more
// than one name.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

struct Server {
  std::unique_ptr<nativestream::ServerProcess> process;
  testca::Issued issued;
};

// The peer, the authority and the two leaf certificates are shared by the suite. The store, the
// service and the session belong to one test, so the files and calls a test checks are its own.
class McpMobileTransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the authority and the certificate files are made in it,
    // and the peer comes last because it is started with the leaf's files.
    dir_ = new nativestream::TempDir();
    auto ca = testca::Authority::Create(dir_->path(), "mobile");
    ASSERT_TRUE(ca);
    ca_ = ca->release();
    leaf_ = Issue("leaf");
    other_ = Issue("other");
    // The peer script is looked up from TW_SOURCE_DIR, or from the working directory when that is
    // not set.
    const char* source = getenv("TW_SOURCE_DIR");
    peer_ = new nativestream::ServerProcess();
    ASSERT_TRUE(peer_->Launch({"/usr/bin/python3",
                               std::string(source ? source : ".") +
                                   "/companion-e2ee/cmd/tw-link/transfer/mobile_transfer_peer.py",
                               leaf_.cert_file, leaf_.key_file},
                              "port "));
  }
  // Takes things down in the reverse order: the peer stops before the directory with its
  // certificate files goes away.
  static void TearDownTestSuite() {
    delete peer_;
    delete ca_;
    delete dir_;
  }
  // Both leaves get the same address and the same dates, so what sets them apart is the
  // certificate and its key, which is what the pins look at.
  static testca::Issued Issue(const std::string& stem) {
    auto issued = ca_->Issue(stem, {.names = {"127.0.0.1"},
                                    .not_before = testca::Date(2020, 1, 1),
                                    .not_after = testca::Date(2090, 1, 1)});
    EXPECT_TRUE(issued);
    return *issued;
  }

  // Also called in the middle of a test to start over. The counter gives a new directory name on
  // each call, since mkdir would fail on one that exists.
  void SetUp() override {
    store_ = dir_->path() + "/store-" + std::to_string(counter_++);
    ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
    // The session takes the service that service_ points to at this moment. A test that replaces
    // service_ must call SetUp again, or its calls would still go to the old one.
    session_ =
        std::make_shared<linkApplicationSession>(linkIdentity{.SessionID = "mobile-session",
                                                              .Endpoint = "mobile:m-1",
                                                              .Transport = "relay",
                                                              .ExpiresAt = "2090-01-01T00:00:00Z"},
                                                 service_, clock_);
  }

  // Builds a descriptor meant to pass for the given method: sizes and digests follow from
  // `content`, and direction, state and chunk size from GET or PUT. The default certificate is the
  // one the peer presents; passing another makes a descriptor that agrees with itself but not with
  // the server.
  static mobileTransferDescriptor Descriptor(const std::string& method, uint16_t port,
                                             const std::string& path, const std::string& content,
                                             const testca::Issued& cert = leaf_) {
    mobileTransferDescriptor d;
    d.TransferRef = "transfer-1";
    const bool get = method == "GET";
    d.Direction = get ? "download_to_agent" : "upload_from_agent";
    d.State = get ? "verified" : "ready";
    d.Method = method;
    d.URL = "https://127.0.0.1:" + std::to_string(port) + path;
    d.PlainSize = d.TransportSize = static_cast<int64_t>(content.size());
    d.PlainSHA256 = d.TransportSHA256 = Sha256Hex(content);
    d.SuggestedFilename = "Report.PDF";
    d.MaxChunkBytes = get ? 0 : 262144;
    auto der = testca::CertificateDER(cert.cert_file);
    EXPECT_TRUE(der);
    // The pin is the digest of the certificate's DER bytes, not of the PEM text that goes along
    // with it. The two must describe the same certificate, or the descriptor is refused before a
    // connection is tried.
    d.CertificateSHA256 = base::HexEncode(primitives::Sha256(*der));
    d.CertificatePEM = ReadFile(cert.cert_file);
    d.Authorization = {.scheme = "Bearer",
                       .token = std::string(64, 'a'),
                       .placement = "Authorization header only"};
    d.Protection = {.profile = "transport_tls", .version = 1, .e2ee = false};
    return d;
  }

  // The list covers the calls since service_ was last replaced, in order, so within a test the
  // operations of several transfers add up.
  std::vector<std::string> Operations() const {
    std::vector<std::string> out;
    for (const auto& seen : service_->Calls()) out.push_back(seen.call.operation);
    return out;
  }

  mobileTransferSetup TransferSetup() const { return {.clock = clock_, .directory = store_}; }

  // A download (GET) or an upload of `local` on a task of its own; its failure text, or "".
  std::future<std::string> RunTransfer(const std::string& method, std::string descriptor,
                                       std::string local = "") {
    // The descriptor and the path are copied into the task, while the fixture is reached through
    // `this`. The destructor of a future from std::async waits for the task, so the fixture
    // outlives it.
    return std::async(std::launch::async, [this, method, descriptor, local]() -> std::string {
      const base::Context ctx = base::Context::Background();
      if (method == "GET") {
        auto got = materializeMCPMobileDownload(ctx, session_.get(), descriptor, TransferSetup());
        return got ? "" : got.error().Message();
      }
      auto got =
          materializeMCPMobileUpload(ctx, session_.get(), descriptor, local, TransferSetup());
      return got ? "" : got.error().Message();
    });
  }
  // Whether a wait of the progress bound is pending, within `bound` of real time.
  bool ProgressBoundPending(std::chrono::nanoseconds bound = seconds(60)) const {
    // Looks for the exact bound among the pending waits, because the shared clock may hold other
    // alarms too. `bound` limits the search in real time and does not move the fake clock.
    return clock_->WaitForPending(
        [](const std::vector<std::chrono::nanoseconds>& pending) {
          return std::find(pending.begin(), pending.end(), kTransferProgressBound) != pending.end();
        },
        bound);
  }

  static nativestream::TempDir* dir_;
  static testca::Authority* ca_;
  static testca::Issued leaf_;
  static testca::Issued other_;
  static nativestream::ServerProcess* peer_;
  // Not reset between tests, so no two stores of the suite share a name.
  static int counter_;
  std::string store_;
  // One clock for the suite, never destroyed: the budget watchers of calls made in one test may
  // let go of their alarms after that test has ended.
  static inline std::shared_ptr<continuous::FakeClock>& clock_ =
      *new std::shared_ptr<continuous::FakeClock>(std::make_shared<continuous::FakeClock>());
  // GoogleTest makes a new fixture object for each test, so the record of calls starts empty.
  std::shared_ptr<FakeBoundedService> service_ = std::make_shared<FakeBoundedService>();
  std::shared_ptr<linkApplicationSession> session_;
};

nativestream::TempDir* McpMobileTransferTest::dir_ = nullptr;
testca::Authority* McpMobileTransferTest::ca_ = nullptr;
testca::Issued McpMobileTransferTest::leaf_;
testca::Issued McpMobileTransferTest::other_;
nativestream::ServerProcess* McpMobileTransferTest::peer_ = nullptr;
int McpMobileTransferTest::counter_ = 0;

// The limit of 12 characters counts the dot: "x.abcdefghijk" gives a dot and 11 letters and is
// kept, while one more letter makes 13 and falls back to ".bin". A dot in a directory name does
// not count, as "dir.d/photo" shows, and an empty name or one that ends in a dot gives a lone ".".
TEST_F(McpMobileTransferTest, SuffixKeepsOnlyShortPlainExtensions) {
  const std::pair<std::string, std::string> cases[] = {
      {"Report.PDF", ".pdf"},
      {"archive.tar.gz", ".gz"},
      {"photo", ".bin"},
      {"x.abcdefghijkl", ".bin"},
      {"x.abcdefghijk", ".abcdefghijk"},
      {"a.b-c", ".bin"},
      {"name.", "."},
      {"", "."},
      {"dir/x.txt", ".txt"},
      {"dir.d/photo", ".bin"},
  };
  for (const auto& [name, suffix] : cases) {
    EXPECT_EQ(boundedMobileTransferSuffix(name), suffix) << name;
  }
}

// The same text must be accepted bare and inside a "result" member, but refused when the caller
// expects an upload, since its method, direction and state then disagree.
TEST_F(McpMobileTransferTest, DescriptorChecksEveryMemberAndLooksInsideResult) {
  auto good = Descriptor("GET", 1, "/ok/5", "hello");
  auto text = jsonrecord::Write(good);
  EXPECT_TRUE(decodeMobileTransferDescriptor(text, "GET", "download_to_agent", "verified"));
  EXPECT_TRUE(decodeMobileTransferDescriptor(R"({"result":)" + text + "}", "GET",
                                             "download_to_agent", "verified"));
  EXPECT_FALSE(decodeMobileTransferDescriptor(text, "PUT", "upload_from_agent", "ready"));

  using D = mobileTransferDescriptor;
  // Each change is made to a fresh copy of the good descriptor, so the refusal can be put down to
  // that one member. "other pem" is a valid certificate that the pin does not name, "digest" is
  // left with 63 digits, and 'g' is no hexadecimal digit.
  const std::pair<const char*, std::function<void(D&)>> refused[] = {
      {"http", [](D& d) { d.URL = "http://127.0.0.1:1/ok"; }},
      {"query", [](D& d) { d.URL += "?x=1"; }},
      {"fragment", [](D& d) { d.URL += "#x"; }},
      {"userinfo", [](D& d) { d.URL = "https://u:p@127.0.0.1:1/ok"; }},
      {"other pem", [](D& d) { d.CertificatePEM = ReadFile(other_.cert_file); }},
      {"size", [](D& d) { d.PlainSize = kMobileTransferMaxSize + 1; }},
      {"digest", [](D& d) { d.TransportSHA256.pop_back(); }},
      {"token", [](D& d) { d.Authorization.token[3] = 'g'; }},
      {"placement", [](D& d) { d.Authorization.placement = "query"; }},
      {"empty ref", [](D& d) { d.TransferRef.clear(); }},
  };
  for (const auto& [name, change] : refused) {
    D d = good;
    change(d);
    auto decoded = decodeMobileTransferDescriptor(jsonrecord::Write(d), "GET", "download_to_agent",
                                                  "verified");
    ASSERT_FALSE(decoded) << name;
    // One message serves for the whole table, so the caller does not learn from the text which
    // member was refused.
    EXPECT_EQ(decoded.error().Message(), "mobile transfer descriptor rejected") << name;
  }
}

// The pin rules on the presented chain itself.
TEST_F(McpMobileTransferTest, PinnedChainNeedsExactlyTheOneCertificateAndItsKey) {
  // The caller owns the certificate returned and frees it; a null result is caught by the
  // assertion that follows both loads.
  auto load = [](const std::string& file) {
    BIO* bio = BIO_new_file(file.c_str(), "r");
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
  };
  X509* leaf = load(leaf_.cert_file);
  X509* ca = load(ca_->ca_file());
  ASSERT_TRUE(leaf && ca);
  auto d = Descriptor("GET", 1, "/", "");
  auto pin = *base::HexDecode(d.CertificateSHA256);
  // The key pointer belongs to the certificate and must not be freed. The DER buffer is allocated
  // by i2d_X509_PUBKEY, because `der` starts as null, and has to go back through OPENSSL_free.
  X509_PUBKEY* key = X509_get_X509_PUBKEY(leaf);
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(key, &der);
  std::string spki = "sha256//" + base::Base64Encode(primitives::Sha256(base::ByteSpan(der, n)));
  OPENSSL_free(der);

  // Pushing a certificate on a stack takes no reference. The leaf lies in both stacks, so the end
  // of the test frees the bare stacks first and then each certificate once; freeing the elements
  // with the stacks would release the leaf twice.
  STACK_OF(X509)* one = sk_X509_new_null();
  sk_X509_push(one, leaf);
  STACK_OF(X509)* two = sk_X509_new_null();
  sk_X509_push(two, leaf);
  sk_X509_push(two, ca);
  // As long as the right pin, so the refusal comes from the content and not from the length.
  base::Bytes wrong(pin.size(), 0);

  // An empty `error` means the chain must pass. The chain of two starts with the right leaf, so
  // what refuses it is its length. The last case has a well-formed key pin that holds the digest
  // of the whole certificate in place of the key's.
  struct Case {
    STACK_OF(X509) * chain;
    base::ByteSpan pin;
    std::string spki;
    std::string error;
  } cases[] = {
      {one, pin, "", ""},
      {one, pin, spki, ""},
      {two, pin, "", "mobile transfer certificate chain rejected"},
      {one, wrong, "", "mobile transfer certificate pin mismatch"},
      // One slash: whatever the digest's base64 begins with, never "sha256//".
      {one, pin, "sha256/A" + spki.substr(8), "mobile transfer SPKI pin rejected"},
      {one, pin, "sha256//" + base::Base64Encode(pin), "mobile transfer SPKI pin mismatch"},
  };
  for (const auto& c : cases) {
    base::Status checked = checkPinnedChain(c.chain, c.pin, c.spki);
    EXPECT_EQ(checked ? "" : checked.error().Message(), c.error) << c.spki;
  }
  sk_X509_free(one);
  sk_X509_free(two);
  X509_free(leaf);
  X509_free(ca);
}

// openssl s_server answers any request with its status page, without a length: a handshake that
// the pin lets through ends in "response rejected", one it refuses in "unavailable".
TEST_F(McpMobileTransferTest, OpensslServerWithOneCertificatePassesAndWithAChainIsRefused) {
  const std::string other_spki =
      "sha256//" + base::Base64Encode(primitives::Sha256(base::AsBytes(std::string("other key"))));
  // The case pinned to other_ still has a PEM and a pin that agree, so its descriptor decodes and
  // the refusal comes in the handshake. The last case pins the right certificate but a well-formed
  // digest of some other data as its key.
  struct Case {
    std::vector<std::string> extra;
    const testca::Issued* pinned;
    std::string spki;
    std::string error;
  } cases[] = {
      {{}, &leaf_, "", "mobile transfer response rejected"},
      {{"-cert_chain", ca_->ca_file()}, &leaf_, "", "mobile transfer unavailable"},
      {{}, &other_, "", "mobile transfer unavailable"},
      {{}, &leaf_, other_spki, "mobile transfer unavailable"},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system choose a free port, which Launch picks up from the ACCEPT line. The
    // server takes one connection and then ends. The three -no-CA options keep the default
    // certificate stores out of it, so what it presents is the leaf plus whatever `extra` adds.
    std::vector<std::string> argv = {"/usr/bin/openssl",
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:0",
                                     "-cert",
                                     leaf_.cert_file,
                                     "-key",
                                     leaf_.key_file,
                                     "-www",
                                     "-naccept",
                                     "1",
                                     "-no-CAfile",
                                     "-no-CApath",
                                     "-no-CAstore"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    nativestream::ServerProcess server;
    ASSERT_TRUE(server.Launch(argv, "ACCEPT 127.0.0.1:"));
    auto d = Descriptor("GET", server.port, "/", "x", *c.pinned);
    d.SPKIPin = c.spki;
    auto got = materializeMCPMobileDownload(base::Context::Background(), session_.get(),
                                            jsonrecord::Write(d), TransferSetup());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    // The transfer is withdrawn for a refused handshake just as for a refused answer, and in both
    // cases nothing stays in the store.
    EXPECT_EQ(Operations(), std::vector<std::string>{"mobile_transfer_cancel"});
    EXPECT_TRUE(Entries(store_).empty());
    // A fresh service with a fresh session gives the next case an empty record, so the check for
    // exactly one cancel holds again.
    service_ = std::make_shared<FakeBoundedService>();
    SetUp();
  }
}

TEST_F(McpMobileTransferTest, DownloadStoresAVerifiedPrivateFileAndAcknowledgesIt) {
  // A proxy the environment names is never used: nothing listens there.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  // More than a single 64 KiB read can hold, so the file is put together from several parts of the
  // body.
  const std::string content = Pattern(600000);
  auto d = Descriptor("GET", peer_->port, "/ok/600000", content);
  // Upper-case digests must be accepted as equal, while the summary and the acknowledgement below
  // are expected in lower case, as computed from the file.
  d.PlainSHA256 = d.TransportSHA256 = [&] {
    std::string upper = Sha256Hex(content);
    for (char& c : upper) c = static_cast<char>(toupper(c));
    return upper;
  }();
  auto got = materializeMCPMobileDownload(base::Context::Background(), session_.get(),
                                          jsonrecord::Write(d), TransferSetup());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(Entries(store_).size(), 1u);
  const std::string local_path = store_ + "/" + Entries(store_)[0];
  EXPECT_EQ(ReadFile(local_path), content);
  EXPECT_EQ(got->link.type, "resource_link");
  EXPECT_EQ(got->link.uri, "file://" + local_path);
  EXPECT_EQ(got->link.name, Entries(store_)[0]);
  EXPECT_EQ(got->link.size, 600000);
  struct stat st {};
  ASSERT_EQ(stat(local_path.c_str(), &st), 0);
  // Only the owner may read or write the downloaded file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The 17 characters are the slash and the 16 of "mobile-transfer-". The middle of the name is
  // left open, and the ending comes from "Report.PDF" in lower case.
  EXPECT_EQ(local_path.substr(0, store_.size() + 17), store_ + "/mobile-transfer-");
  EXPECT_TRUE(local_path.ends_with(".pdf"));
  // Compared as exact text, so the order of the keys is part of what is tested.
  EXPECT_EQ(got->summary, R"({"local_path":")" + local_path + R"(","sha256":")" +
                              Sha256Hex(content) +
                              R"(","size":600000,"state":"verified","transfer_ref":"transfer-1"})");
  auto calls = service_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call.operation, "mobile_transfer_acknowledge");
  EXPECT_EQ(calls[0].call.arguments.text,
            R"({"sha256":")" + Sha256Hex(content) + R"(","transfer_ref":"transfer-1"})");
  EXPECT_TRUE(calls[0].call.request_id.starts_with("mcp-mobile-ack-"));
  // The idempotency key repeats the request id, whose prefix is the fixed part that can be
  // checked.
  EXPECT_EQ(calls[0].call.idempotency_key, calls[0].call.request_id);
  EXPECT_EQ(calls[0].timeout, seconds(300));
  EXPECT_TRUE(peer_->Printed(R"("authorization": "Bearer )" + std::string(64, 'a') +
                             R"(", "method": "GET", "path": "/ok/600000", "proxy": null)"));
}

TEST_F(McpMobileTransferTest, DownloadAnswersThatBreakTheRulesLeaveNoFileAndCancel) {
  const std::string content = Pattern(1000);
  const std::pair<std::string, std::string> cases[] = {
      {"/missing/1000", "mobile transfer response rejected"},
      {"/nolength/1000", "mobile transfer response rejected"},
      {"/ok/999", "mobile transfer response rejected"},
      {"/short/1000", "mobile transfer integrity check failed"},
      {"/redirect/1000", "mobile transfer unavailable"},
  };
  // The first three answers are refused as responses: "/ok/999", for one, offers 999 bytes where
  // the descriptor says 1000. "/short/1000" gets past that and fails on its body, and the redirect
  // ends the exchange without being followed.
  for (const auto& [path, error] : cases) {
    auto d = Descriptor("GET", peer_->port, path, content);
    auto got = materializeMCPMobileDownload(base::Context::Background(), session_.get(),
                                            jsonrecord::Write(d), TransferSetup());
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), error) << path;
    EXPECT_TRUE(Entries(store_).empty()) << path;
  }
  // A wrong digest with the right length, and a refused acknowledgement of a good file.
  auto wrong = Descriptor("GET", peer_->port, "/ok/1000", Pattern(999) + "x");
  // The descriptor's content is 1000 bytes long like the peer's, but its last byte is 'x' (120)
  // where the pattern has (999 * 7 + 3) % 251 = 219. The length check passes and the digest has to
  // catch it.
  auto got = materializeMCPMobileDownload(base::Context::Background(), session_.get(),
                                          jsonrecord::Write(wrong), TransferSetup());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "mobile transfer integrity check failed");
  // Just the acknowledgement is answered as failed; the cancel that follows still completes. The
  // file has passed its checks by then and must be removed all the same.
  service_->SetAnswer([](const base::Context&, const linkapi::Call& call) {
    linkapi::Result r = FakeCanonicalService::Completed(call);
    if (call.operation == "mobile_transfer_acknowledge") r.state = "failed";
    return r;
  });
  got = materializeMCPMobileDownload(
      base::Context::Background(), session_.get(),
      jsonrecord::Write(Descriptor("GET", peer_->port, "/ok/1000", content)), TransferSetup());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "mobile transfer acknowledgement failed");
  EXPECT_TRUE(Entries(store_).empty());
  // Five cases from the table and the wrong digest make six cancels. The last download gets as far
  // as its acknowledgement and is then cancelled too.
  std::vector<std::string> expected(6, "mobile_transfer_cancel");
  expected.push_back("mobile_transfer_acknowledge");
  expected.push_back("mobile_transfer_cancel");
  EXPECT_EQ(Operations(), expected);
}

TEST_F(McpMobileTransferTest, UploadSendsRangedPiecesAnsweredPartialThenWhole) {
  const std::string content = Pattern(1000000);
  const std::string local = store_ + "/upload.bin";
  WriteFile(local, content);
  // Preparation measures and hashes the file and puts the results into the arguments to send. The
  // local path is returned apart from them, and the zero ttl_seconds and the empty
  // suggested_filename are left out.
  auto prepared = prepareMCPMobileUpload(R"({"local_path":")" + local +
                                         R"(","target_path":"C:\\in\\x.bin","ttl_seconds":0,)"
                                         R"("suggested_filename":""})");
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->arguments, R"({"target_path":"C:\\in\\x.bin","size":1000000,"sha256":")" +
                                     Sha256Hex(content) + R"("})");
  auto d = Descriptor("PUT", peer_->port, "/put/1", content);
  auto got =
      materializeMCPMobileUpload(base::Context::Background(), session_.get(), jsonrecord::Write(d),
                                 prepared->local_path, TransferSetup());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"sha256":")" + Sha256Hex(content) +
                      R"(","size":1000000,"state":"verified","transfer_ref":"transfer-1"})");
  // With pieces of 262144 bytes, 1000000 bytes make three full pieces and a last one of 1000000 -
  // 786432 = 213568. Range ends are inclusive, so the second piece ends at 2 * 262144 - 1 =
  // 524287.
  const std::pair<size_t, const char*> pieces[] = {{0, "bytes 0-262143/1000000"},
                                                   {262144, "bytes 262144-524287/1000000"},
                                                   {524288, "bytes 524288-786431/1000000"},
                                                   {786432, "bytes 786432-999999/1000000"}};
  for (const auto& [offset, range] : pieces) {
    // substr stops at the end of the content, which gives the shorter last piece without a case of
    // its own.
    std::string piece = content.substr(offset, 262144);
    std::string digest = Sha256Hex(piece);
    // Both digest fields must hold the digest of this piece, not that of the whole file.
    EXPECT_TRUE(peer_->Printed(R"("body_digest": ")" + digest + R"(", "digest": ")" + digest +
                               R"(", "length": )" + std::to_string(piece.size())))
        << range;
    EXPECT_TRUE(peer_->Printed(std::string(R"("range": ")") + range)) << range;
  }
  // One acknowledgement covers the whole upload, however many pieces it took.
  EXPECT_EQ(Operations(), std::vector<std::string>{"mobile_transfer_acknowledge"});

  // An empty file goes as one empty piece.
  const std::string empty = store_ + "/empty.bin";
  WriteFile(empty, "");
  auto e = Descriptor("PUT", peer_->port, "/put/0", "");
  got = materializeMCPMobileUpload(base::Context::Background(), session_.get(),
                                   jsonrecord::Write(e), empty, TransferSetup());
  ASSERT_TRUE(got) << got.error().Message();
  // An empty file has no first or last byte to name, so its range is written with a star, and the
  // length is still sent as 0.
  EXPECT_TRUE(peer_->Printed(R"("length": 0, "method": "PUT", "path": "/put/0", "proxy": null, )"
                             R"("range": "bytes */0")"));

  // A server that answers the first piece as if it were the last.
  got = materializeMCPMobileUpload(
      base::Context::Background(), session_.get(),
      jsonrecord::Write(Descriptor("PUT", peer_->port, "/put200/1", content)), local,
      TransferSetup());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "mobile upload response rejected");
  // The two good uploads have left their acknowledgements in the same record, so just the newest
  // entry is looked at.
  EXPECT_EQ(Operations().back(), "mobile_transfer_cancel");
}

TEST_F(McpMobileTransferTest, UploadRefusesAFileChangedAfterPreparation) {
  const std::string local = store_ + "/changing.bin";
  WriteFile(local, "0123456789");
  auto prepared = prepareMCPMobileUpload(R"({"local_path":")" + local + R"(","target_path":"t"})");
  ASSERT_TRUE(prepared);
  auto d = Descriptor("PUT", peer_->port, "/put/1", "0123456789");
  // The first text keeps the 10 bytes and changes the last digit, so the size still agrees and the
  // digest fails. The second has 11 bytes against the 10 in the descriptor and is refused for
  // that.
  const std::pair<std::string, std::string> cases[] = {
      {"0123456780", "local upload integrity check failed"},
      {"01234567890", "local upload binding rejected"},
  };
  for (const auto& [now, error] : cases) {
    // The path stays the same and the descriptor still describes "0123456789", as when a file is
    // edited between preparation and upload.
    WriteFile(local, now);
    auto got = materializeMCPMobileUpload(base::Context::Background(), session_.get(),
                                          jsonrecord::Write(d), local, TransferSetup());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), error);
  }
  EXPECT_EQ(Operations(), std::vector<std::string>(2, "mobile_transfer_cancel"));
}

TEST_F(McpMobileTransferTest, UploadPreparationRefusesWhatIsNoPlainFile) {
  const std::string link = store_ + "/link";
  ASSERT_EQ(symlink("/etc/hostname", link.c_str()), 0);
  // The first two fail on the arguments: a relative path is treated like a missing one. The others
  // name something that exists as a link, a directory or a device, and get one common refusal.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"local_path":"relative","target_path":"t"})", "local_path and target_path are required"},
      {R"({"local_path":"/x"})", "local_path and target_path are required"},
      {R"({"local_path":")" + link + R"(","target_path":"t"})", "local upload source rejected"},
      {R"({"local_path":")" + store_ + R"(","target_path":"t"})", "local upload source rejected"},
      {R"({"local_path":"/dev/null","target_path":"t"})", "local upload source rejected"},
  };
  for (const auto& [args, error] : cases) {
    auto got = prepareMCPMobileUpload(args);
    ASSERT_FALSE(got) << args;
    EXPECT_EQ(got.error().Message(), error) << args;
  }
}

// A peer that takes the request and never answers: the exchange ends when the clock has gone
// the progress bound without a byte.
TEST_F(McpMobileTransferTest, StalledExchangeEndsAfterTheProgressBound) {
  const std::string local = store_ + "/stall.bin";
  WriteFile(local, "abc");
  struct Case {
    std::string method;
    std::string path;
    std::string error;
  } cases[] = {{"GET", "/stall/3", "mobile transfer unavailable"},
               {"PUT", "/stall/1", "mobile upload unavailable"}};
  for (const auto& c : cases) {
    auto run = RunTransfer(
        c.method, jsonrecord::Write(Descriptor(c.method, peer_->port, c.path, "abc")), local);
    // Waits until the peer has the request, so that the stall being timed is the wait for the
    // answer and not the connection being set up.
    EXPECT_TRUE(peer_->Printed(R"("path": ")" + c.path));
    // Watchers of earlier calls may still hold alarms of their own on the shared clock.
    EXPECT_TRUE(ProgressBoundPending());
    // Advancing makes sense only once the wait is pending: a deadline set after the step would
    // count from the new time and still lie a full bound ahead.
    clock_->Advance(kTransferProgressBound);
    EXPECT_EQ(run.get(), c.error);
  }
}

// A peer that stops midway: a download body that stops arriving, and the answer to a later piece
// whose body never comes, end on the progress bound as the exchange's failure.
TEST_F(McpMobileTransferTest, StallMidwayEndsTheExchange) {
  const std::string content = Pattern(600000);
  const std::string local = store_ + "/tail.bin";
  WriteFile(local, content);
  // Names the second piece by its range, which starts at 262144. The first piece has been answered
  // by then, so the stall falls in a later exchange of the same upload.
  const std::string second = R"("path": "/stalltail/2", "proxy": null, "range": "bytes 262144-)";
  struct Case {
    std::string method;
    std::string path;
    std::string stalled;  // the peer's report of the request it leaves unanswered
    std::string error;
  } cases[] = {
      {"GET", "/stalltail/600000", R"("path": "/stalltail/600000")", "mobile transfer unavailable"},
      {"PUT", "/stalltail/2", second, "mobile upload unavailable"}};
  for (const auto& c : cases) {
    auto run = RunTransfer(
        c.method, jsonrecord::Write(Descriptor(c.method, peer_->port, c.path, content)), local);
    ASSERT_TRUE(peer_->Printed(c.stalled)) << c.path;
    // Stepped until the transfer gives up: a step that lands between two waits moves nothing.
    while (run.wait_for(seconds(0)) != std::future_status::ready) {
      // The short real-time limit brings the loop back to check whether the transfer has ended, in
      // which case no such wait would come up again.
      if (ProgressBoundPending(std::chrono::milliseconds(200))) {
        clock_->Advance(kTransferProgressBound);
      }
    }
    EXPECT_EQ(run.get(), c.error) << c.path;
    // The upload's source lies in the store itself, so finding just that name shows that the
    // download's partial file is gone.
    EXPECT_TRUE(Entries(store_) == std::vector<std::string>{"tail.bin"}) << c.path;
    EXPECT_EQ(Operations().back(), "mobile_transfer_cancel");
  }
}

// The private directory that cannot be made fails the download after its descriptor was read, so
// the Mobile is still asked to withdraw it.
TEST_F(McpMobileTransferTest, DownloadWithoutACacheDirectoryIsWithdrawn) {
  // Every lookup in the environment comes back empty, which leaves nothing to derive a cache
  // directory from.
  mcpBridgeSettings settings{
      .environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
      .clock = clock_};
  // Goes through the hooks and not straight to the download function, because here the directory
  // is not handed in by the test as TransferSetup does.
  mcpMobileTransfers hooks = mcpMobileTransferHooks();
  linkapi::Result completed{.request_id = "mcp-1", .state = "completed"};
  completed.result.text = jsonrecord::Write(Descriptor("GET", peer_->port, "/ok/5", Pattern(5)));
  const base::Context ctx = base::Context::Background();
  auto got = hooks.materializeDownload(mcpRequest{ctx, *session_, settings}, completed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "local cache directory unavailable");
  EXPECT_EQ(Operations(), std::vector<std::string>{"mobile_transfer_cancel"});
}

}  // namespace
}  // namespace twlink
