/*
 * Runs ParseStart on whole command lines and checks both of its outcomes, with an in-memory writer
 * standing for the error stream. One table pins the status and text of accepted and refused
 * starts, a second test reads the option names back out of the usage text, and a third looks at
 * the values Validate derives. The shared command lines kLab and kAttached are each accepted
 * unchanged in the table, so a refused row built on one of them fails because of what it adds.
 */
#include "stream-tools/cmd/control/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "stream-tools/cmd/control/test_command_lines.h"

namespace control {
namespace {

// Real statuses are 0, 1 and 2, so -1 cannot be mistaken for one. It marks rows that must yield a
// StartState.
constexpr int kStarts = -1;

TEST(ParseStartTest, StatusAndMessageOfEachCommandLine) {
  // Several rows expect these two texts, since each of them answers more than one kind of mistake.
  const std::string kLabRequired = "receiver, native-view and 16+ character lab token are required";
  const std::string kAttachedShape =
      "attached product window requires VP8/VP9 native DXGI, without a lab receiver or credential";
  // The message is compared in full for status 1 and as the start of the output for 0 and 2. Rows
  // that start must print nothing.
  struct Case {
    std::vector<std::string> args;
    Environment env;
    int status;
    std::string message;
  };
  // Limits are tested on both sides where they matter: a token of 15 characters fails and one of
  // 16 passes, a buffer of 200 passes and 201 fails, and a bitrate passes at 2 and 80 but fails at
  // 1 and 81. Some rows pin the order of the checks or their shared text, such as 45 fps giving
  // the lab message. The attached row with only TW_LAB_TOKEN added shows that a token from the
  // environment counts like one from the command line.
  const Case cases[] = {
      {{}, {}, 1, kLabRequired},
      {kLab, {}, kStarts, ""},
      {{"-receiver", "/opt/rx", "-native-view", "/opt/view", "-token", "0123456789abcde"},
       {},
       1,
       kLabRequired},
      {{"-receiver", "/opt/rx", "-native-view", "/opt/view"},
       {{"TW_LAB_TOKEN", "0123456789abcdef"}},
       kStarts,
       ""},
      {{"-receiver", "/opt/rx", "-token", "0123456789abcdef"}, {}, 1, kLabRequired},
      {With(kLab, {"-initial-fps", "45"}), {}, 1, kLabRequired},
      {With(kLab, {"-initial-fps", "60"}), {}, kStarts, ""},
      {With(kLab, {"-initial-codec", "h264"}), {}, 1, kLabRequired},
      {With(kLab, {"-initial-capture", "x11grab"}), {}, 1, kLabRequired},
      {With(kLab, {"-initial-audio-volume", "101"}),
       {},
       1,
       "initial stream volume must be 0..100 percent"},
      {With(kLab, {"-initial-audio-volume=-1"}),
       {},
       1,
       "initial stream volume must be 0..100 percent"},
      {With(kLab, {"-attached-ice-mode", "relay-tcp"}), {}, 1, "invalid product UDP policy"},
      {With(kLab, {"-attached-ice-mode", "auto-udp"}),
       {},
       1,
       "product UDP policy requires attached owner"},
      {With(kLab, {"-attached-clipboard-enabled"}),
       {},
       1,
       "restoring clipboard requires an interactive product owner"},
      {With(kAttached, {"-attached-clipboard-enabled=true"}),
       {},
       1,
       "restoring clipboard requires an interactive product owner"},
      // The link program's view-only start: the flag is there, its value is false.
      {With(kAttached, {"-attached-clipboard-enabled=false"}), {}, kStarts, ""},
      {With(kAttached, {"-attached-clipboard-enabled=true", "-attached-interactive"}),
       {},
       kStarts,
       ""},
      {With(kLab, {"-audio-reserve-ms", "1"}),
       {},
       1,
       "legacy audio reserve must be zero; use the common AV slider"},
      {With(kLab, {"-av-sync-point-ms", "201"}), {}, 1, "AV sync point must be 0..200 ms"},
      {With(kLab, {"-av-sync-point-ms=-1"}), {}, 1, "AV sync point must be 0..200 ms"},
      {With(kLab, {"-initial-buffer-ms", "200"}), {}, kStarts, ""},
      {With(kLab, {"-initial-buffer-ms", "201"}),
       {},
       1,
       "initial video smoothing must be 0..200 ms"},
      {With(kLab, {"-initial-vbr-max-mbps", "1"}),
       {},
       1,
       "initial codec bitrate must be 2..80 Mbit/s"},
      {With(kLab, {"-initial-vbr-max-mbps", "2"}), {}, kStarts, ""},
      {With(kLab, {"-initial-vbr-max-mbps", "80"}), {}, kStarts, ""},
      {With(kLab, {"-initial-vbr-max-mbps", "81"}),
       {},
       1,
       "initial codec bitrate must be 2..80 Mbit/s"},
      {kAttached, {}, kStarts, ""},
      {With(kAttached, {"-file-explorer", "/opt/explorer"}),
       {},
       1,
       "file-explorer launch is laboratory-only, not a product adapter"},
      {kAttached, {{"TW_LAB_TOKEN", "0123456789abcdef"}}, 1, kAttachedShape},
      {With(kAttached, {"-receiver", "/opt/rx"}), {}, 1, kAttachedShape},
      {With(kAttached, {"-file-lab"}), {}, 1, kAttachedShape},
      {With(kAttached, {"-initial-codec", "av1-aom"}), {}, 1, kAttachedShape},
      {With(kAttached, {"-initial-capture", "native-wgc"}), {}, 1, kAttachedShape},
      {With(kLab, {"-attached-interactive"}),
       {},
       1,
       "interactive attached control requires a product owner"},
      {With(kLab, {"-ffmpeg-free"}),
       {},
       1,
       "capture/codec unavailable in the FFmpeg-free diagnostic runtime"},
      {With(kLab, {"-ffmpeg-free", "-initial-capture", "native-wgc", "-initial-codec", "av1-aom"}),
       {},
       kStarts,
       ""},
      {With(kLab,
            {"-ffmpeg-free", "-initial-capture", "native-pipewire", "-initial-codec", "av1-aom"}),
       {},
       1,
       "capture/codec unavailable in the FFmpeg-free diagnostic runtime"},
      {With(kLab, {"-initial-capture", "native-sck"}),
       {},
       1,
       "platform image prototype offers VP8 and VP9 only"},
      {With(kLab, {"-initial-capture", "native-sck", "-initial-codec", "vp9"}), {}, kStarts, ""},
      {With(kLab, {"-initial-capture", "native-pipewire", "-initial-codec", "vp8"}),
       {},
       kStarts,
       ""},
      {{"-h"}, {}, 0, ""},
      {{"-help"}, {}, 0, ""},
      {{"-bogus"}, {}, 2, "flag provided but not defined: -bogus"},
      {With(kLab, {"-initial-fps", "thirty"}),
       {},
       2,
       "invalid value \"thirty\" for flag -initial-fps: parse error"},
      {With(kLab, {"-attached-stdio=maybe"}),
       {},
       2,
       "invalid boolean value \"maybe\" for -attached-stdio: parse error"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Names the failing row by its joined arguments, as the rows have no titles. The environment
    // is not part of the name.
    SCOPED_TRACE(line);
    // A fresh writer for each row keeps the output of one from reaching the comparison of the
    // next.
    base::StringWriter err;
    auto result = ParseStart(c.args, c.env, err);
    if (c.status == kStarts) {
      // A failed assertion leaves the whole test, so the rows after it are not run.
      ASSERT_TRUE(std::holds_alternative<StartState>(result)) << err.Text();
      EXPECT_EQ(err.Text(), "");
      continue;
    }
    // Guards the std::get below, which would throw if the start had been accepted.
    ASSERT_TRUE(std::holds_alternative<int>(result));
    EXPECT_EQ(std::get<int>(result), c.status);
    if (c.status == 1) {
      // Equality, not a prefix match, proves that a validation failure prints its one line and no
      // usage.
      EXPECT_EQ(err.Text(), c.message + "\n");
    } else {
      // Parse failures and help print the usage; a failure names its option first.
      EXPECT_EQ(
          err.Text().rfind(
              c.message + (c.message.empty() ? "" : "\n") + "Usage of tw-stream-control:\n", 0),
          0u)
          << err.Text();
    }
  }
}

// A new option has to be added to the expected list as well, at its alphabetical place.
TEST(ParseStartTest, UsageListsEveryOptionAlphabetically) {
  base::StringWriter err;
  ASSERT_EQ(std::get<int>(ParseStart({"-h"}, {}, err)), 0);
  std::vector<std::string> names;
  std::istringstream lines(err.Text());
  for (std::string l; std::getline(lines, l);) {
    // Option lines begin with two spaces and a dash, help lines with four spaces and a tab, so
    // only the former match. In "  -server string" the next space is at index 9, and 9 - 3 gives
    // the six letters of "server". Without a further space, find returns npos, and npos - 3 is
    // still large enough for substr to take the rest of the line.
    if (l.rfind("  -", 0) == 0) names.push_back(l.substr(3, l.find(' ', 3) - 3));
  }
  // Define registers the options in another order, so this also proves that the usage text is
  // sorted.
  const std::vector<std::string> expected = {"attached-clipboard-enabled",
                                             "attached-ice-mode",
                                             "attached-interactive",
                                             "attached-stdio",
                                             "audio-reserve-ms",
                                             "audio-sync-video",
                                             "av-sync-point-ms",
                                             "cursor-log",
                                             "ffmpeg-free",
                                             "file-explorer",
                                             "file-lab",
                                             "initial-audio-volume",
                                             "initial-buffer-ms",
                                             "initial-capture",
                                             "initial-clipboard",
                                             "initial-codec",
                                             "initial-damage-hints",
                                             "initial-fps",
                                             "initial-vbr-max-mbps",
                                             "lab-damage-control",
                                             "native-only",
                                             "native-view",
                                             "receiver",
                                             "server",
                                             "token"};
  EXPECT_EQ(names, expected);
  // Pins the layout of a full entry: name and value type, help on its own indented line, then the
  // quoted default.
  EXPECT_NE(err.Text().find("  -attached-ice-mode string\n    \tproduct owner's desired UDP "
                            "policy: direct, auto-udp or relay-udp (default \"direct\")\n"),
            std::string::npos);
  EXPECT_NE(err.Text().find("  -server string\n    \ttemporary lab signaling endpoint (default "
                            "\"http://127.0.0.1:18447\")\n"),
            std::string::npos);
}

TEST(ParseStartTest, DerivedStartState) {
  // Shared by all four starts in this test and checked once at the end, so a message from any of
  // them is caught.
  base::StringWriter err;
  // The two clipboard options contradict each other on purpose: the true result below can only
  // come from the attached one. The title variable is set but empty, which must give the default
  // title.
  auto attached = std::get<StartState>(
      ParseStart(With(kAttached, {"-attached-interactive", "-attached-clipboard-enabled=true",
                                  "-initial-clipboard=false"}),
                 {{"TW_LAB_WINDOW_TITLE", ""}}, err));
  EXPECT_TRUE(attached.attached);
  EXPECT_TRUE(attached.native_only);
  EXPECT_TRUE(attached.ffmpeg_free);
  EXPECT_TRUE(attached.clipboard);
  // Follows from native-dxgi, the one capture path an attached start accepts.
  EXPECT_EQ(attached.source, Source::kWindows);
  EXPECT_EQ(attached.title, "Tarnwick · Streamsteuerung");

  // The reverse case: initial-clipboard is true by default, yet the result is false.
  auto view_only = std::get<StartState>(ParseStart(kAttached, {}, err));
  EXPECT_FALSE(view_only.clipboard) << "the attached choice replaces the initial clipboard";

  // The codec has to be named here, because native-sck takes VP8 and VP9 only.
  auto lab = std::get<StartState>(ParseStart(
      With(kLab, {"-file-lab", "-initial-capture", "native-sck", "-initial-codec", "vp8"}), {},
      err));
  EXPECT_FALSE(lab.attached);
  EXPECT_FALSE(lab.ffmpeg_free);
  // Without an owner the default of initial-clipboard stands.
  EXPECT_TRUE(lab.clipboard);
  EXPECT_EQ(lab.source, Source::kMac);
  EXPECT_EQ(lab.title, "Tarnwick · Datei-Labor");
  EXPECT_EQ(lab.options.server, "http://127.0.0.1:18447");

  // Spelled out without a token option, since one on the command line would win over the variable
  // and hide what is tested.
  auto titled = std::get<StartState>(
      ParseStart({"-receiver", "/opt/rx", "-native-view", "/opt/view"},
                 {{"TW_LAB_WINDOW_TITLE", "Labor B"}, {"TW_LAB_TOKEN", "0123456789abcdef"}}, err));
  EXPECT_EQ(titled.title, "Labor B");
  // The token from the environment ends up in the options, so a reader of the start state need not
  // look it up again.
  EXPECT_EQ(titled.options.token, "0123456789abcdef");
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace control
