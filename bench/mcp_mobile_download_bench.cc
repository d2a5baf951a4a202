// A Mobile download of an MCP tool call beside curl, both from the same nginx over TLS on
// loopback in the same run: 256 MiB fetched by the bridge's own path (the transfer descriptor,
// the pinned client, an exclusive ".part" file in `mcp-artifacts`, the digest check, the sync and
// the no-replace rename, and the acknowledgement to the Mobile, answered at once here) and by
// `curl --pinnedpubkey` into the same directory. `ratio` is curl's time over ours (throughput
// of ours over the reference: above 1 is faster).
//
// Both sides check the server's key by its pin instead of a certificate authority: ours by the
// certificate digest and the SPKI pin, curl by the same SPKI pin (with `--insecure`, which
// leaves the pin check in place).
//
// nginx is started at run time; without it the benchmark is skipped with the packages to
// install (nginx-light and curl).
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "bench/nginx_process.h"
#include "bench/scratch_folder.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifact_store.h"
#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"
#include "companion-e2ee/cmd/tw-link/transfer/mobile_transfer.h"
#include "testing/testca/test_ca.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFileSize = int64_t{256} << 20;
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kInstallHint =
    "nginx or curl is not installed: apt-get install nginx-light curl";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// curl's form of a public key pin: "sha256//" and the base64 of the SPKI's SHA-256.
std::string SpkiPin(const std::string& cert_file) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (length <= 0) return {};
  auto digest = primitives::Sha256(base::ByteSpan(der, static_cast<size_t>(length)));
  OPENSSL_free(der);
  return "sha256//" + base::Base64Encode(digest);
}

// The served file, nginx with its one certificate, the artifact directory and the Mobile
// session the acknowledgements go to, made once for the run.
class Bench {
 public:
  static Bench& Get() {
    static Bench* bench = new Bench();
    return *bench;
  }
  const std::string& error() const { return error_; }
  const std::string& artifacts() const { return artifacts_; }
  const std::string& descriptor() const { return descriptor_; }
  const std::string& url() const { return url_; }
  const std::string& spki_pin() const { return spki_pin_; }
  twlink::linkApplicationSession* session() { return session_.get(); }
  const std::shared_ptr<continuous::Clock>& clock() const { return clock_; }

 private:
  Bench() {
    std::string nginx = benchnginx::Find();
    if (nginx.empty() || ::access(kCurl, X_OK) != 0) {
      error_ = kInstallHint;
      return;
    }
    if (!MakeTree() || !MakeCertificate() || !StartNginx(nginx)) return;
    std::atexit([] { Get().Stop(); });
    MakeArtifactDirectory();
    MakeDescriptor();
    session_ = std::make_shared<twlink::linkApplicationSession>(
        twlink::linkIdentity{.SessionID = "bench-mobile", .Endpoint = "mobile:bench",
                             .Transport = "relay", .ExpiresAt = "2090-01-01T00:00:00Z"},
        service_, clock_);
  }

  bool MakeTree() {
    std::string templ = benchscratch::Folder() + "/tw-mcp-download-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      error_ = "cannot make a temporary folder";
      return false;
    }
    dir_ = templ;
    // nginx's workers may run as another user: the served tree must be readable for everyone.
    ::chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ + "/tree");
    std::ofstream out(dir_ + "/tree/big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    primitives::Sha256Hasher hasher;
    for (int64_t at = 0; at < kFileSize; at += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((static_cast<uint64_t>(at) + i) * 131 % 251);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      hasher.Update(base::ByteSpan(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
    }
    if (!out) {
      error_ = "cannot write the 256 MiB file";
      return false;
    }
    auto digest = hasher.Final();
    sha256_ = base::HexEncode(digest);
    return true;
  }

  bool MakeCertificate() {
    auto ca = testca::Authority::Create(dir_, "mobile");
    if (!ca) {
      error_ = "cannot make the certificate authority: " + ca.error().Message();
      return false;
    }
    auto issued = (*ca)->Issue("leaf", {.names = {"127.0.0.1"},
                                        .not_before = testca::Date(2020, 1, 1),
                                        .not_after = testca::Date(2090, 1, 1)});
    if (!issued) {
      error_ = "cannot issue the server certificate: " + issued.error().Message();
      return false;
    }
    auto der = testca::CertificateDER(issued->cert_file);
    if (!der) {
      error_ = "cannot read the server certificate";
      return false;
    }
    leaf_ = *issued;
    certificate_sha256_ = base::HexEncode(primitives::Sha256(*der));
    spki_pin_ = SpkiPin(leaf_.cert_file);
    if (spki_pin_.empty()) {
      error_ = "cannot read the server certificate";
      return false;
    }
    return true;
  }

  bool StartNginx(const std::string& nginx) {
    port_ = benchnginx::FreeLoopbackPort();
    error_ = nginx_.Start(nginx, dir_ + "/nginx", "",
                          "    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n" +
                              "    ssl_certificate " + leaf_.cert_file + ";\n" +
                              "    ssl_certificate_key " + leaf_.key_file + ";\n" +
                              "    ssl_protocols TLSv1.2 TLSv1.3;\n" +
                              "    root " + dir_ + "/tree;\n",
                          port_);
    return error_.empty();
  }

  void MakeArtifactDirectory() {
    const std::string cache = dir_ + "/cache";
    auto directory = twlink::mcpArtifactDirectoryFrom(
        [cache](std::string_view name) -> std::optional<std::string> {
          if (name == "XDG_CACHE_HOME") return cache;
          return std::nullopt;
        });
    if (!directory) {
      error_ = "cannot make the artifact directory: " + directory.error().Message();
      return;
    }
    artifacts_ = *directory;
  }

  void MakeDescriptor() {
    twlink::mobileTransferDescriptor d;
    d.TransferRef = "bench-transfer";
    d.Direction = "download_to_agent";
    d.State = "verified";
    d.Method = "GET";
    url_ = "https://127.0.0.1:" + std::to_string(port_) + "/big.bin";
    d.URL = url_;
    d.PlainSize = d.TransportSize = kFileSize;
    d.PlainSHA256 = d.TransportSHA256 = sha256_;
    d.SuggestedFilename = "big.bin";
    d.CertificateSHA256 = certificate_sha256_;
    d.CertificatePEM = ReadFile(leaf_.cert_file);
    d.SPKIPin = spki_pin_;
    d.Authorization = {.scheme = "Bearer", .token = std::string(64, 'a'),
                       .placement = "Authorization header only"};
    d.Protection = {.profile = "transport_tls", .version = 1, .e2ee = false};
    descriptor_ = jsonrecord::Write(d);
  }

  void Stop() {
    nginx_.Stop();
    session_.reset();
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  std::string error_;
  std::string dir_;
  std::string sha256_;
  std::string certificate_sha256_;
  std::string spki_pin_;
  std::string url_;
  std::string artifacts_;
  std::string descriptor_;
  testca::Issued leaf_;
  uint16_t port_ = 0;
  benchnginx::Process nginx_;
  std::shared_ptr<continuous::Clock> clock_ = continuous::SystemClock();
  // The Mobile's side of the session: every acknowledgement is completed at once.
  std::shared_ptr<twlink::FakeBoundedService> service_ =
      std::make_shared<twlink::FakeBoundedService>();
  std::shared_ptr<twlink::linkApplicationSession> session_;
};

// curl's download of the file into `path`; whether it ended well with the whole file.
bool CurlDownload(const Bench& bench, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execl(kCurl, kCurl, "--silent", "--show-error", "--fail", "--http1.1", "--noproxy", "*",
            "--insecure", "--pinnedpubkey", bench.spki_pin().c_str(), "--output", path.c_str(),
            bench.url().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size == kFileSize;
}

// Empties the artifact directory between downloads, so that every one writes a new file.
void EmptyDirectory(const std::string& dir) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) fs::remove(entry.path(), ignored);
}

void BM_McpMobileDownload256MiB(benchmark::State& state) {
  Bench& bench = Bench::Get();
  if (!bench.error().empty()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  const twlink::mobileTransferSetup setup{.clock = bench.clock(), .directory = bench.artifacts()};
  const std::string curl_path = bench.artifacts() + "/curl-download.bin";
  Clock::duration our_time{};
  Clock::duration curl_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto ours = twlink::materializeMCPMobileDownload(base::Context::Background(), bench.session(),
                                                     bench.descriptor(), setup);
    our_time += Clock::now() - start;
    if (!ours) {
      state.SkipWithError(("the download failed: " + ours.error().Message()).c_str());
      return;
    }
    state.PauseTiming();
    EmptyDirectory(bench.artifacts());
    state.ResumeTiming();
    start = Clock::now();
    bool fetched = CurlDownload(bench, curl_path);
    curl_time += Clock::now() - start;
    if (!fetched) {
      state.SkipWithError("curl failed");
      return;
    }
    state.PauseTiming();
    EmptyDirectory(bench.artifacts());
    state.ResumeTiming();
  }
  using ms = std::chrono::duration<double, std::milli>;
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["ours_ms"] = ms(our_time).count() / iterations;
  state.counters["curl_ms"] = ms(curl_time).count() / iterations;
  state.counters["ratio"] = ms(curl_time).count() / ms(our_time).count();
}
BENCHMARK(BM_McpMobileDownload256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
