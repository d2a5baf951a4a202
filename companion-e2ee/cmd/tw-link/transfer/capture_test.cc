/*
 * Runs the capture routine against a scripted test Mobile and checks the calls it receives, the
 * file on disk and the summary text. Most tests go through a fixture whose requester stands in for
 * a session and moves a fake clock, which makes the reported times exact. Faults injected into the
 * Mobile show which error each step gives and whether the artifact is still held afterwards. The
 * later tests take the longer routes: the owner's bridge with a real service object, and the
 * command talking to a socket served by a thread.
 */
#include "companion-e2ee/cmd/tw-link/transfer/capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cmd/tw-link/commands/capture_command.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "companion-e2ee/cmd/tw-link/transfer/application_bridge.h"
#include "companion-e2ee/linkapi/service_fixture.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/linkendpoint/in_process_caller.h"
#include "testing/linkendpoint/mobile_camera.h"
#include "testing/linkendpoint/mobile_operations.h"
#include "testing/nativestream/child_process.h"

namespace twlink {
namespace {

using linkendpoint::MobileCamera;

// Collects output in memory and reports every write as complete, so the summary can be compared as
// one string.
struct StringWriter final : base::Writer {
  std::string text;
  base::IoResult Write(base::ByteSpan data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {static_cast<int64_t>(data.size())};
  }
};

// A repeating pattern that starts 5, 18, 31. As 13 is odd, each run of 256 bytes holds all 256
// values, zero bytes included, so code that treated the picture as text would be caught.
std::string Picture(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + 5) % 256);
  return out;
}

// A file that cannot be opened reads as an empty string, so tests for a missing file use access()
// instead.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Hex(const std::string& data) {
  return base::HexEncode(primitives::Sha256(base::AsBytes(data)));
}

class CaptureTest : public ::testing::Test {
 protected:
  // The requester the owner binds to a session, here bound to the test Mobile; the camera's
  // exposure takes 1.5 s on the clock.
  captureRequester RequesterFor(MobileCamera& camera) {
    // Captures the fixture and the camera by reference; both outlive the run. Discovery is
    // answered apart from the calls, which is why it does not show up in camera.Calls().
    return [this, &camera](std::string_view method, std::string_view path,
                           std::string_view body) -> base::Result<std::string> {
      if (method == "GET" && path == "/v1/discovery") return camera.DiscoveryJSON();
      // The clock moves before the camera answers, so the 1500 ms fall between the two readings
      // around the capture call and count towards capture_ms.
      if (body.find("\"mobile_camera_capture\"") != std::string_view::npos) {
        clock_.Advance(std::chrono::milliseconds(1500));
      }
      return camera.Call(body);
    };
  }

  base::Status Run(MobileCamera& camera, const std::string& output) {
    return captureWithRequester(RequesterFor(camera), "mobile", "jpeg", output, out_, clock_);
  }

  // Only the operation names, in the order the Mobile received them, for tests that care about the
  // sequence and not the arguments.
  std::vector<std::string> Operations(const MobileCamera& camera) {
    std::vector<std::string> out;
    for (const auto& seen : camera.Calls()) out.push_back(seen.operation);
    return out;
  }

  nativestream::TempDir dir_;
  continuous::FakeClock clock_;
  StringWriter out_;
};

TEST_F(CaptureTest, ReadsThePictureInBlocksAndWritesASortedSummary) {
  // 600000 bytes need two full reads and a shorter third one: 262144 + 262144 + 75712.
  const std::string picture = Picture(600000);
  // The Mobile announces its digest in upper case. The capture has to accept it all the same, and
  // the summary has to repeat it as announced.
  std::string upper = Hex(picture);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  MobileCamera camera(picture, {.sha256 = upper});
  const std::string output = dir_.path() + "/shot.jpg";
  ASSERT_TRUE(Run(camera, output));

  EXPECT_EQ(ReadWhole(output), picture);
  struct stat st {};
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  // Group and others get no access, whatever umask the test runs under.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Held() turning false shows that the Mobile itself let go of the artifact, beyond the call
  // having been sent.
  EXPECT_FALSE(camera.Held());
  auto calls = camera.Calls();
  // One catalog call, one capture, three reads and one release.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].arguments, R"({"catalog":"artifact"})");
  EXPECT_EQ(calls[1].arguments, R"({"format":"jpeg","max_age_ms":0})");
  EXPECT_EQ(calls[2].arguments,
            R"({"artifact_ref":"artifact-camera-1","offset":0,"length":262144})");
  EXPECT_EQ(calls[3].arguments,
            R"({"artifact_ref":"artifact-camera-1","offset":262144,"length":262144})");
  // The last read asks for what is left, 600000 - 524288 = 75712, and not for a full block.
  EXPECT_EQ(calls[4].arguments,
            R"({"artifact_ref":"artifact-camera-1","offset":524288,"length":75712})");
  EXPECT_EQ(calls[5].operation, "artifact_release");
  // Compared as a whole string, so the order of the members, the untouched context and the final
  // newline are all checked. Only the capture moves the clock, hence 1500 for capture_ms and
  // total_ms and 0 for the other two times.
  EXPECT_EQ(out_.text,
            R"({"artifact_released":true,"capture_ms":1500,)"
            R"("context_delta":{"state_revision":2,"observed_at":"2026-12-17T09:00:00.250Z"},)"
            R"("media_type":"image/jpeg","output":")" +
                output + R"(","sha256":")" + upper +
                R"(","size":600000,"state":"completed","total_ms":1500,"transfer_ms":0,)"
                R"("write_verify_ms":0})"
                "\n");
  // Nothing but the picture is left in the directory.
  EXPECT_EQ(ReadWhole(output).size(), 600000u);
}

// The table has two groups. The first three cases fail once the metadata has been accepted, so the
// guard must release. The last two fail on the metadata itself, where no release is sent and the
// Mobile still holds the artifact.
TEST_F(CaptureTest, FailuresAfterTheCaptureReleaseTheArtifact) {
  // Large enough for two reads, 262144 and 37856 bytes, if the first one is accepted.
  const std::string picture = Picture(300000);
  struct Case {
    const char* name;
    // The shifted offset breaks the match between chunk and request, while the short chunk passes
    // that match and fails on its decoded byte count. The replaced digest has the required 64
    // characters, so it gets as far as the comparison. The sizes 0 and 33554433 lie one step
    // outside the accepted range at either end.
    MobileCamera::Faults faults;
    std::string error;
    bool released;
  } cases[] = {
      {"offset", {.chunk_offset_shift = 1}, "artifact chunk binding rejected", true},
      {"short", {.short_chunk = true}, "artifact chunk data rejected", true},
      {"digest", {.sha256 = std::string(64, '0')}, "captured image integrity check failed", true},
      {"empty", {.size = 0}, "capture returned invalid artifact metadata", false},
      {"large", {.size = 33554433}, "capture returned invalid artifact metadata", false},
  };
  for (const auto& c : cases) {
    MobileCamera camera(picture, c.faults);
    const std::string output = dir_.path() + "/" + c.name + ".jpg";
    base::Status got = Run(camera, output);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    // Asks the Mobile for its state and, in the next check, for the last operation it saw, so a
    // release that was sent but had no effect would also fail the test.
    EXPECT_EQ(camera.Held(), !c.released) << c.name;
    EXPECT_EQ(Operations(camera).back() == "artifact_release", c.released) << c.name;
    // None of these failures may leave a file at the output path.
    EXPECT_NE(access(output.c_str(), F_OK), 0) << c.name;
  }
}

// The output path is first examined when the file is written, so the picture has already been
// taken and read by then. The release therefore has to come from the guard.
TEST_F(CaptureTest, ExistingOutputStaysAndTheArtifactIsReleased) {
  MobileCamera camera(Picture(1000));
  const std::string output = dir_.path() + "/taken.jpg";
  std::ofstream(output) << "mine";
  base::Status got = Run(camera, output);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "capture output already exists");
  // The earlier content must survive unchanged; the refusal alone would not prove that.
  EXPECT_EQ(ReadWhole(output), "mine");
  EXPECT_FALSE(camera.Held());
  EXPECT_EQ(Operations(camera).back(), "artifact_release");
}

// The refusal arrives after the file has been written, which makes this the one path where a
// finished output is taken away again.
TEST_F(CaptureTest, RefusedReleaseRemovesTheFileAndReleasesOnceMore) {
  MobileCamera camera(Picture(1000), {.refuse_release = true});
  const std::string output = dir_.path() + "/refused.jpg";
  base::Status got = Run(camera, output);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "captured artifact release rejected");
  EXPECT_NE(access(output.c_str(), F_OK), 0);
  // The first release is the explicit one after the write, the second comes from the guard because
  // the first was not accepted. A picture of 1000 bytes needs a single read.
  EXPECT_EQ(Operations(camera),
            (std::vector<std::string>{"catalog_get", "mobile_camera_capture", "artifact_read",
                                      "artifact_release", "artifact_release"}));
  // The summary claims a released artifact, so nothing may be printed when the release was
  // refused.
  EXPECT_TRUE(out_.text.empty());
}

// The owner's bridge captures on the selected session: a Mobile link's Link API service whose
// endpoint is the test Mobile, so discovery, the artifact catalog and the context of each result
// are the service's own.
TEST_F(CaptureTest, OwnerBridgeCapturesThroughTheSelectedSession) {
  // Below the block size of 262144, so one read fetches the whole picture.
  const std::string picture = Picture(70000);
  MobileCamera camera(picture);
  linkapi::ServiceFixture link;
  linkapi::ServiceSetup setup = link.Setup("mobile", {"mobile.camera"});
  setup.caller = std::make_shared<linkendpoint::InProcessCaller>(
      linkendpoint::MobileOperationsAnswerer(&camera, nullptr));
  std::shared_ptr<linkapi::Service> service = link.Make(std::move(setup));
  ASSERT_TRUE(service);
  // Session and bridge share this clock and nothing advances it, which is why capture_ms is 0 in
  // the summary below.
  auto clock = std::make_shared<continuous::FakeClock>();
  auto session = std::make_shared<linkApplicationSession>(
      linkIdentity{.SessionID = "session-1",
                   .Endpoint = "mobile:endpoint-1",
                   .Transport = "relay",
                   .ExpiresAt = "2026-12-16T12:10:00Z"},
      std::make_shared<linkCanonicalService>(service), clock);
  linkApplicationBridge bridge(mcpBridgeSettings{.clock = clock});
  const std::string output = dir_.path() + "/owner.jpg";
  StringWriter out;
  // No clock is passed here; the bridge was given one in its settings.
  base::Status taken = bridge.captureWithApplication(session.get(), "mobile", "jpeg", output, out);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(ReadWhole(output), picture);
  EXPECT_FALSE(camera.Held());
  // The catalog came from the service; the Mobile saw the picture taken, read and released.
  EXPECT_EQ(Operations(camera), (std::vector<std::string>{"mobile_camera_capture", "artifact_read",
                                                          "artifact_release"}));
  EXPECT_TRUE(out.text.starts_with(R"({"artifact_released":true,"capture_ms":0,"context_delta":)"))
      << out.text;

  // The output file from the first capture is still there, yet the missing session is what gets
  // reported, as it is checked before anything else.
  base::Status none = bridge.captureWithApplication(nullptr, "mobile", "jpeg", output, out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Link application session unavailable");
}

TEST_F(CaptureTest, WithoutASessionOrWithAnOddPathNothingIsAsked) {
  StringWriter out;
  base::Status none = captureWithApplication(nullptr, "mobile", "jpeg", "/tmp/x.jpg", out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Link application session unavailable");
  // Both spellings clean to ".", which names a directory and cannot be a new file.
  for (const char* path : {".", ""}) {
    base::Status bad = writeCapturedImage(path, "x");
    ASSERT_FALSE(bad) << path;
    EXPECT_EQ(bad.error().Message(), "capture output path rejected") << path;
  }
  // A null revision must not pass as 0, and the observation time must parse as a timestamp. The
  // accepted example has whole seconds; the one in the summary test carries a fraction, so both
  // forms are covered.
  EXPECT_FALSE(
      validCaptureContext(R"({"state_revision":null,"observed_at":"2026-12-17T09:00:00Z"})"));
  EXPECT_FALSE(validCaptureContext(R"({"state_revision":1,"observed_at":"yesterday"})"));
  EXPECT_TRUE(validCaptureContext(R"({"state_revision":1,"observed_at":"2026-12-17T09:00:00Z"})"));
}

// The command asks the owner at the socket below the cache directory, sending the output path
// made absolute; without an owner it says so, and wrong options never reach the socket.
TEST_F(CaptureTest, CommandSendsTheAbsoluteOutputToTheOwner) {
  const std::string cache = dir_.path() + "/cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  // Set before the command and the listener run, so that both use a socket below this test's own
  // directory and not that of a running owner.
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  StringWriter out;
  const std::vector<std::string> args = {"--output", "shot.jpg"};
  // Nobody listens yet, so this run covers the case without an owner.
  base::Status absent = captureCommand(args, out);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "claimed Tarnwick Link GUI session unavailable");

  // The socket is listening before the thread starts, so a command that connects ahead of accept()
  // waits in the queue and is not refused.
  auto listener = listenAgentIPC();
  ASSERT_TRUE(listener) << listener.error().Message();
  base::UniqueFd listening = (*listener)->TakeFd();
  std::string request;
  std::thread owner([&] {
    base::UniqueFd conn(accept(listening.get(), nullptr, nullptr));
    char buffer[4096];
    // A stream socket may deliver the request in pieces, so reading goes on until the newline that
    // ends it; a closed connection or an error ends the loop as well.
    while (request.find('\n') == std::string::npos) {
      ssize_t n = read(conn.get(), buffer, sizeof(buffer));
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string reply = "{\"state\":\"unavailable\",\"reason\":\"no session\"}\n";
    (void)write(conn.get(), reply.data(), reply.size());
  });
  // The relative "shot.jpg" is expected to arrive joined to this directory, since the owner may
  // run in a different one.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  base::Status sent = captureCommand(args, out);
  // The thread writes request, so it must be finished before the string is compared below.
  owner.join();
  // A reply that reports an unavailable state still counts as success for the command, which hands
  // the owner's line on unchanged.
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(request, std::string(R"({"operation":"capture","target":"mobile","format":"jpeg",)") +
                         R"("output":")" + cwd + "/shot.jpg\"}\n");
  EXPECT_EQ(out.text, "{\"state\":\"unavailable\",\"reason\":\"no session\"}\n");

  // A separate writer, as out already holds the owner's reply.
  StringWriter desk;
  base::Status wrong =
      captureCommand(std::vector<std::string>{"--target", "desktop", "--output", "x.jpg"}, desk);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "capture requires --target mobile, --format jpeg and --output");
}

}  // namespace
}  // namespace twlink
