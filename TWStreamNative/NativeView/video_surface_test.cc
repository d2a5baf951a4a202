// The pointer and key lines of the surface over a fake window: a 1920 × 1080 picture in the
// 960 × 600 surface, so the picture is 960 × 540 between bars 30 points high.
#include "TWStreamNative/NativeView/video_surface.h"

#include <gtest/gtest.h>

#include "TWStreamNative/NativeView/fake_viewer_context.h"

namespace NativeView {
namespace {

using nativeplatform::KeyEvent;
using nlohmann::json;
using Kind = KeyEvent::Kind;

// An environment made from a map. The lambda holds its own copy, so the map passed in may go away,
// and a missing name gives nullopt, as an unset variable would.
EnvironmentLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each test starts with a focused surface and the pointer in the picture's centre, where lastX and
// lastY begin as well. Output is read through Lines or Plain, which show only what was written
// since the last Clear.
class SurfaceTest : public ::testing::Test {
 protected:
  // The variables have to arrive through the constructor because the surface reads its flags while
  // it is being built; the derived fixtures below pass theirs this way.
  explicit SurfaceTest(std::map<std::string, std::string> env = {}) : fake(Env(env)) {
    fake.surface.imageWidth = 1920;
    fake.surface.imageHeight = 1080;
    fake.surface.becomeFirstResponder();
    fake.host.pointer = Point{480, 300};
  }

  VideoSurface& surface() { return fake.surface; }
  // Moves the pointer there and lets the window deliver the move.
  void Move(double x, double y) {
    // The host's pointer is set along with the event, since the surface asks the host whether
    // another window covers that place.
    fake.host.pointer = Point{x, y};
    surface().dispatchMouseMoved({x, y});
  }
  void Button(bool right, bool down, double x, double y) {
    fake.host.pointer = Point{x, y};
    surface().dispatchMouseButton(right, down, {x, y});
  }
  // Moves the pointer without any event, so that only the timer's path can notice it.
  void Poll(double x, double y) {
    fake.host.pointer = Point{x, y};
    surface().pollCursorPosition();
  }
  std::vector<json> Lines() {
    std::vector<json> all = fake.Lines();
    // Skips the lines that Clear has marked as seen; the fake keeps them all.
    return std::vector<json>(all.begin() + static_cast<ptrdiff_t>(seen_), all.end());
  }
  std::string Err() { return fake.err.Text().substr(errSeen_); }
  void ClearErr() { errSeen_ = fake.err.Text().size(); }
  // The lines without the local pointer's place, which the tests check on their own.
  std::vector<json> Plain() {
    std::vector<json> lines = Lines();
    for (auto& line : lines) {
      line.erase("pixelX");
      line.erase("pixelY");
    }
    return lines;
  }
  void Clear() { seen_ = fake.Lines().size(); }

  FakeViewerContext fake;
  size_t seen_ = 0;
  size_t errSeen_ = 0;
};

json Pointer(const char* action, double x, double y) {
  return {{"type", "pointer"}, {"action", action}, {"x", x}, {"y", y}};
}
// Adds the button; the overload above leaves the key out altogether, which is how a move is
// expected to look.
json Pointer(const char* action, const char* button, double x, double y) {
  json line = Pointer(action, x, y);
  line["button"] = button;
  return line;
}

TEST(RemoteImageGeometryTest, FitsCentredWithoutRounding) {
  using RemoteImageGeometry::fittedRect;
  // Scaling by 0.5 gives 1280 × 720; the 80 points left of the height are split into 40 below and
  // 40 above.
  EXPECT_EQ(fittedRect(2560, 1440, {0, 0, 1280, 800}), (Rect{0, 40, 1280, 720}));
  EXPECT_EQ(fittedRect(1920, 1080, {0, 0, 960, 600}), (Rect{0, 30, 960, 540}));
  EXPECT_EQ(fittedRect(1728, 1116, {0, 0, 1728, 1116}), (Rect{0, 0, 1728, 1116}));
  // A picture without a width and a surface without one both give an empty rectangle instead of a
  // division by zero.
  EXPECT_TRUE(fittedRect(0, 1080, {0, 0, 960, 600}).empty());
  EXPECT_TRUE(fittedRect(1920, 1080, {0, 0, 0, 600}).empty());
}

TEST_F(SurfaceTest, MovesSmallerThanHalfAPicturePixelAreNotSent) {
  // The dropped move leaves lastX at 0.5, so the next one is measured from the centre and not from
  // 480.2.
  Move(480.2, 300);  // 0.4 picture pixels
  EXPECT_TRUE(Lines().empty());
  Move(481, 300);  // 2 picture pixels
  ASSERT_EQ(Plain(), (std::vector<json>{Pointer("move", 481.0 / 960, 0.5)}));
  EXPECT_NEAR(Lines()[0]["x"].get<double>() - 0.5, 1.0 / 960, 1e-12);
  // Surface point (481, 300) is display point (160 + 481, 100 + 600 - 300).
  EXPECT_EQ(Lines()[0]["pixelX"], 641);
  EXPECT_EQ(Lines()[0]["pixelY"], 400);
}

TEST_F(SurfaceTest, PressesInTheLetterboxAreDroppedReleasesClamped) {
  // The picture begins at y 30, so this press misses it and must not count as held either.
  Button(false, true, 100, 10);  // below the picture
  EXPECT_TRUE(Lines().empty());
  EXPECT_FALSE(surface().leftHeld);
  // Releases go out even though nothing is held. At y 10 the fraction is (570 - 10) / 540, about
  // 1.04, and becomes 1; at y 590 it is about -0.04 and becomes 0.
  Button(false, false, 100, 10);
  Button(true, false, 100, 590);  // above it
  EXPECT_EQ(Plain(), (std::vector<json>{Pointer("up", "left", 100.0 / 960, 1),
                                        Pointer("up", "right", 100.0 / 960, 0)}));

  Clear();
  // The edge itself belongs to the picture, so a press on it is accepted and gives exactly 1.
  Button(false, true, 960, 300);  // the picture's right edge
  EXPECT_TRUE(surface().leftHeld);
  Button(false, false, 960, 300);
  EXPECT_EQ(Plain(), (std::vector<json>{Pointer("down", "left", 1, 0.5),
                                        Pointer("up", "left", 1, 0.5)}));
  EXPECT_FALSE(surface().leftHeld);
}

TEST_F(SurfaceTest, WheelAmountsScaleAndClamp) {
  // Covers both factors, the reversed horizontal sign and the limit: 500 precise is 1500 and
  // becomes 1200, -30 sideways is 3600 and becomes 1200, and -11 is -1320 and becomes -1200.
  struct Case {
    double dx, dy;
    bool precise;
    double wheelX, wheelY;
  } cases[] = {
      {0, 1, false, 0, 120},   {0, -2, false, 0, -240},  {0, 500, true, 0, 1200},
      {10, 0, true, -30, 0},   {-30, 0, false, 1200, 0}, {0, -11, false, 0, -1200},
  };
  for (const auto& c : cases) {
    Clear();
    // Point (240, 165) is a quarter of the way across and, counted from the top, three quarters of
    // the way down the picture.
    surface().dispatchScroll({240, 165}, c.dx, c.dy, c.precise);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["action"], "scroll");
    // Compared as numbers, because negating a zero deltaX gives minus zero, which still equals 0.
    EXPECT_EQ(lines[0]["wheelX"].get<double>(), c.wheelX) << c.dx;
    EXPECT_EQ(lines[0]["wheelY"].get<double>(), c.wheelY) << c.dy;
    EXPECT_DOUBLE_EQ(lines[0]["x"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(lines[0]["y"].get<double>(), 0.75);
  }
  Clear();
  surface().dispatchScroll({240, 10}, 0, 1, false);  // letterbox
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SurfaceTest, WarpEchoSwallowsOneMoveWithinItsWindow) {
  // Sets up by hand the state that followRemotePointer leaves behind: the pointer in its new
  // place, that place in device pixels and the deadline. The pointer comes first, since
  // PixelPosition is derived from it.
  auto warpTo = [&](double x, double y) {
    fake.host.pointer = Point{x, y};
    surface().pendingWarp = fake.host.PixelPosition();
    surface().pendingWarpUntil = fake.clock.UptimeSeconds() + 0.15;
  };
  warpTo(720, 165);
  Move(720, 165);
  EXPECT_TRUE(Lines().empty());
  // No line was written, yet the position was taken over as the new reference: 720 / 960 = 0.75.
  EXPECT_DOUBLE_EQ(surface().lastX, 0.75);
  EXPECT_FALSE(surface().pendingWarp);
  // An ordinary move again, since the first one used the warp up.
  Move(600, 165);
  EXPECT_EQ(Lines().size(), 1u);

  // From the poll as well; a warp older than 0.15 s suppresses nothing.
  Clear();
  warpTo(300, 165);
  Poll(300, 165);
  EXPECT_TRUE(Lines().empty());
  warpTo(100, 165);
  // Just past the 0.15 s deadline, so the pointer is on the warp's pixel but the move is still
  // sent.
  fake.clock.AdvanceSeconds(0.16);
  Poll(100, 165);
  EXPECT_EQ(Plain(), (std::vector<json>{Pointer("move", 100.0 / 960, 0.75)}));
  // A pointer that cannot be read drops the warp without an echo, and lines go without the
  // pointer's place.
  Clear();
  // Pressed while the pointer can still be read, since a press needs that to pass; its line
  // carries the pixel position for the comparison below.
  Button(false, true, 50, 165);
  warpTo(50, 165);
  fake.host.pixelReadable = false;
  EXPECT_FALSE(surface().isWarpEcho(50.0 / 960, 0.75));
  // The warp is gone even though the question was answered with false.
  EXPECT_FALSE(surface().pendingWarp);
  surface().releaseHeldButtons();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].contains("pixelX"));
  EXPECT_FALSE(lines[1].contains("pixelX"));
  EXPECT_FALSE(lines[1].contains("pixelY"));
}

TEST_F(SurfaceTest, PollSendsMovesAboveOneTenThousandth) {
  Poll(480, 300);  // the centre, where lastX and lastY start
  EXPECT_TRUE(Lines().empty());
  // The cursor is applied as soon as the pointer rests over the picture, whether or not a move is
  // sent.
  EXPECT_TRUE(surface().hoverCursorApplied);
  // 0.09 / 960 is about 0.00009, below the poll's limit of 0.0001; the 0.2 points further down
  // give about 0.0002. An event for that same 0.2 would be dropped by sendPointer at 0.4 of a
  // picture pixel.
  Poll(480.09, 300);  // under 0.0001 of the picture
  EXPECT_TRUE(Lines().empty());
  Poll(480.2, 300);  // over it, though below half a picture pixel
  EXPECT_EQ(Plain(), (std::vector<json>{Pointer("move", 480.2 / 960, 0.5)}));
  // Outside the picture: the arrow comes back, nothing is sent.
  Clear();
  Poll(480, 10);
  EXPECT_TRUE(Lines().empty());
  // The poll itself notices that the pointer has left the picture; no mouse event is needed.
  EXPECT_FALSE(surface().hoverCursorApplied);
  // An inactive viewer still follows the pointer.
  fake.host.active = false;
  fake.host.key = false;
  Poll(200, 300);
  // Pointer lines depend on the window under the pointer, not on the keyboard focus.
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(SurfaceTest, ACoveringWindowLetsOnlyReleasesThrough) {
  Button(false, true, 480, 300);
  // A window of layer 0 in front. The surface's centre lies at display point (640, 400), inside
  // its area from (500, 300) to (900, 600).
  fake.host.above = {{5, 0, Rect{500, 300, 400, 300}}};  // over the surface's centre
  Clear();
  // A press, a move and a scroll, one for each kind of input that a covering window has to stop.
  Button(true, true, 480, 300);
  Move(490, 300);
  surface().dispatchScroll({480, 300}, 0, 1, false);
  EXPECT_TRUE(Lines().empty());
  // The next poll releases the held left button and sends no move.
  Poll(490, 300);
  // The release is at the press's position 0.5 and not at 490 / 960, because the covered move
  // never became the last position.
  EXPECT_EQ(Plain(), (std::vector<json>{Pointer("up", "left", 0.5, 0.5)}));
  EXPECT_FALSE(surface().leftHeld);
  // A menu (another layer) does not cover.
  fake.host.above = {{6, 1, Rect{0, 0, 1920, 1080}}};
  Clear();
  Button(false, true, 480, 300);
  // The menu spans the whole display, but its layer is 1, so the search goes past it and finds the
  // surface's own window.
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(SurfaceTest, FocusLossReleasesHeldButtonsAtTheLastPosition) {
  Button(false, true, 240, 165);
  Button(true, true, 240, 165);
  Clear();
  surface().releaseHeldButtons();
  // The second call finds both flags cleared and adds no line. The expected order is left before
  // right.
  surface().releaseHeldButtons();
  EXPECT_EQ(Plain(), (std::vector<json>{Pointer("up", "left", 0.25, 0.75),
                                        Pointer("up", "right", 0.25, 0.75)}));
}

TEST_F(SurfaceTest, TheToolbarTakesClicksAndReleasesADragOntoIt) {
  surface().setRemoteFullscreen(true);
  auto& toolbar = surface().fullscreenToolbar;
  // Brings the panel up directly, without moving the pointer to call for it; the clicks below need
  // its frame.
  toolbar.finishReveal(fake.clock.UptimeSeconds(), true, true);
  ASSERT_FALSE(toolbar.panel.hidden);
  Rect panel = toolbar.panel.frame;
  // Between the two buttons and on the exit button: nothing reaches the remote side.
  int exits = 0;
  // Set long after the surface was attached, and it still gets called, because the toolbar's
  // callback looks it up at the click.
  surface().exitFullscreen = [&] { ++exits; };
  double between = panel.x + 0.6 * panel.width - 2;
  Button(false, true, between, panel.y + 20);
  Button(false, false, between, panel.y + 20);
  surface().dispatchScroll({between, panel.y + 20}, 0, 1, false);
  Button(false, true, panel.x + 20, panel.y + 20);
  Button(false, false, panel.x + 20, panel.y + 20);
  // The clicks and the scroll ended in the toolbar, and only the press and release on the exit
  // button ran the callback.
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(exits, 1);

  // A drag from the picture onto the panel: its "up" at the last position, then nothing more.
  Button(false, true, 240, 165);
  // A drag, since the left button is held; it moves the last position to 250 / 960, where the
  // release is expected.
  Move(250, 165);
  Clear();
  // The first poll over the panel releases the button; the second has nothing left to release and
  // sends no move.
  Poll(panel.x + 20, panel.y + 20);
  Poll(panel.x + 30, panel.y + 20);
  EXPECT_EQ(Plain(), (std::vector<json>{Pointer("up", "left", 250.0 / 960, 0.75)}));
}

class ViewOnlySurfaceTest : public SurfaceTest {
 protected:
  // The flag has to be in the environment before the surface is built, so a separate fixture is
  // needed.
  ViewOnlySurfaceTest() : SurfaceTest({{"TW_VIEW_ONLY", "1"}}) {}
};

TEST_F(ViewOnlySurfaceTest, NoPointerOrKeyLinesButFocus) {
  Button(false, true, 240, 165);
  Move(300, 200);
  Poll(400, 200);
  surface().dispatchScroll({240, 165}, 0, 1, false);
  surface().dispatchKeyEvent({Kind::kDown, 0, "a"});
  surface().reportWindowFocus(false);
  // Compared as a whole, so that any line from the button, the moves, the scroll or the key would
  // make the test fail.
  EXPECT_EQ(Lines(), (std::vector<json>{{{"type", "window-focus"}, {"focused", false}}}));
  // sendPointer returns before it records the button, so there is nothing to release later either.
  EXPECT_FALSE(surface().leftHeld);
}

// ---- Keys ----

json Key(const char* action, int code, const char* text = "", bool repeat = false) {
  // The text and the repeat mark are part of every key line, even when empty or false, so they are
  // expected each time.
  return {{"type", "key"}, {"action", action}, {"code", code}, {"text", text}, {"repeat", repeat}};
}

constexpr uint32_t kShift = nativeplatform::kShiftFlag;
constexpr uint32_t kCommand = nativeplatform::kCommandFlag;
constexpr uint32_t kControl = nativeplatform::kControlFlag;

TEST_F(SurfaceTest, KeySequencesGiveTheirLines) {
  // Each event holds kind, code, characters, repeat and the modifier flags as they stand after the
  // event. That is why letting go of the right Shift key still carries the flag while the left one
  // is down, and why the release of the last one carries 0.
  struct Case {
    const char* name;
    std::vector<KeyEvent> events;
    std::vector<json> lines;
  } cases[] = {
      {"A",
       {{Kind::kDown, 0, "a"}, {Kind::kUp, 0}},
       {Key("down", 0, "a"), Key("up", 0)}},
      {"held A",
       {{Kind::kDown, 0, "a"}, {Kind::kDown, 0, "a", true}, {Kind::kDown, 0, "a", true},
        {Kind::kUp, 0}},
       {Key("down", 0, "a"), Key("down", 0, "a", true), Key("down", 0, "a", true),
        Key("up", 0)}},
      {"Command-C",
       {{Kind::kModifiersChanged, 55, "", false, kCommand},
        {Kind::kDown, 8, "c", false, kCommand},
        {Kind::kUp, 8, "", false, kCommand},
        {Kind::kModifiersChanged, 55, "", false, 0}},
       {Key("down", 55), Key("down", 8, "c"), Key("up", 8), Key("up", 55)}},
      {"Shift left, right, right up, left up",
       {{Kind::kModifiersChanged, 56, "", false, kShift},
        {Kind::kModifiersChanged, 60, "", false, kShift},
        {Kind::kModifiersChanged, 60, "", false, kShift},
        {Kind::kModifiersChanged, 56, "", false, 0}},
       {Key("down", 56), Key("down", 60), Key("up", 60), Key("up", 56)}},
      {"both Shift keys let go in one event",
       {{Kind::kModifiersChanged, 60, "", false, kShift},
        {Kind::kModifiersChanged, 56, "", false, kShift},
        {Kind::kModifiersChanged, 60, "", false, 0}},
       {Key("down", 60), Key("down", 56), Key("up", 56), Key("up", 60)}},
      {"Caps Lock on and off",
       {{Kind::kModifiersChanged, 57}, {Kind::kModifiersChanged, 57}},
       {Key("down", 57), Key("up", 57), Key("down", 57), Key("up", 57)}},
      {"Function key and a release never pressed",
       {{Kind::kModifiersChanged, 63, "", false, 0x800000}, {Kind::kUp, 14}},
       {}},
      {"direct keys keep their characters",
       {{Kind::kDown, 36, "\r"}, {Kind::kDown, 48, "\t"}, {Kind::kDown, 53, "\x1b"}},
       {Key("down", 36, "\r"), Key("down", 48, "\t"), Key("down", 53, "\x1b")}},
  };
  for (const auto& c : cases) {
    Clear();
    // Keeps the cases apart: the last one leaves three keys down, and a leftover modifier would
    // turn the next press into a release.
    surface().pressedKeyCodes.clear();
    for (const auto& e : c.events) surface().dispatchKeyEvent(e);
    EXPECT_EQ(Lines(), c.lines) << c.name;
  }
}

TEST_F(SurfaceTest, KeysGoNowhereWithoutTheFocusAndHeldOnesAreReleased) {
  surface().dispatchKeyEvent({Kind::kDown, 0, "a"});
  // Control stays down from here on, so that the change without focus further below has something
  // to release.
  surface().dispatchKeyEvent({Kind::kModifiersChanged, 59, "", false, kControl});
  // Another application came to the front: presses write nothing; the release of a held key
  // still does, once.
  fake.host.frontmostPid = 1;
  surface().dispatchKeyEvent({Kind::kDown, 1, "s"});
  surface().dispatchKeyEvent({Kind::kUp, 0});
  surface().dispatchKeyEvent({Kind::kUp, 0});
  // "s" is missing because its press came without the focus, and the second release of "a" is
  // missing because the first one had removed it from the pressed keys.
  EXPECT_EQ(Lines(), (std::vector<json>{Key("down", 0, "a"), Key("down", 59), Key("up", 0)}));
  // A modifier change without the focus releases what is held.
  Clear();
  surface().dispatchKeyEvent({Kind::kModifiersChanged, 56, "", false, kShift | kControl});
  // Only the held Control is released; the Shift that this event reports is not pressed.
  EXPECT_EQ(Lines(), (std::vector<json>{Key("up", 59)}));

  // Pointer over the shown toolbar: no presses, held keys released by the poll.
  fake.host.frontmostPid = ::getpid();
  surface().setRemoteFullscreen(true);
  surface().fullscreenToolbar.finishReveal(fake.clock.UptimeSeconds(), true, true);
  // Accepted, since the pointer is still over the picture; showing the toolbar alone does not take
  // the keyboard away.
  surface().dispatchKeyEvent({Kind::kDown, 2, "d"});
  Rect panel = surface().fullscreenToolbar.panel.frame;
  Clear();
  fake.host.pointer = Point{panel.x + 5, panel.y + 5};
  // The pointer is now on the panel, so this press is dropped, and the poll then releases the key
  // that was held before.
  surface().dispatchKeyEvent({Kind::kDown, 3, "f"});
  surface().pollCursorPosition();
  EXPECT_EQ(Lines(), (std::vector<json>{Key("up", 2)}));
}

class KeyboardDisabledSurfaceTest : public SurfaceTest {
 protected:
  KeyboardDisabledSurfaceTest() : SurfaceTest({{"TW_KEYBOARD_DISABLED", "1"}}) {}
};

TEST_F(KeyboardDisabledSurfaceTest, NoKeyLinesPointerAndFocusGoOn) {
  surface().dispatchKeyEvent({Kind::kDown, 0, "a"});
  surface().dispatchKeyEvent({Kind::kModifiersChanged, 57});
  Button(false, true, 240, 165);
  surface().reportWindowFocus(true);
  auto lines = Plain();
  // One line for the button and one for the focus; the letter and the Caps Lock press leave no
  // trace.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Pointer("down", "left", 0.25, 0.75));
  EXPECT_EQ(lines[1], (json{{"type", "window-focus"}, {"focused", true}}));
}

// ---- Shortcut capture ----

TEST_F(SurfaceTest, CaptureStartsOnlyWithTheWindowFocusAndSaysSo) {
  fake.host.key = false;
  surface().startShortcutCapture();
  EXPECT_FALSE(fake.host.grabbed);
  // Without a key window the start does nothing and reports nothing, unlike the refused grab
  // below.
  EXPECT_EQ(Err(), "");
  fake.host.key = true;
  fake.host.grabAllowed = false;
  // Each failed attempt reports again, so two starts give the message twice.
  surface().startShortcutCapture();
  surface().startShortcutCapture();
  EXPECT_EQ(Err(),
            "Remote system shortcut capture unavailable; ordinary keyboard input remains active\n"
            "Remote system shortcut capture unavailable; ordinary keyboard input remains active\n");
  ClearErr();
  fake.host.grabAllowed = true;
  surface().startShortcutCapture();
  // Already running, so this start neither grabs again nor repeats the message.
  surface().startShortcutCapture();
  EXPECT_TRUE(fake.host.grabbed);
  EXPECT_EQ(Err(),
            "Remote system shortcut capture ready; interception limited to focused render "
            "surface\n");
  surface().stopShortcutCapture();
  EXPECT_FALSE(fake.host.grabbed);
}

TEST_F(SurfaceTest, CapturedShortcutsWriteTheWholePress) {
  surface().startShortcutCapture();
  ASSERT_TRUE(surface().shortcutCapture().installed());
  // The last two cases begin with a flag whose key press was never seen. The missing modifiers are
  // then pressed with their left keys, Control (59) before Shift (56), and only once: the repeated
  // "c" does not press Command again.
  struct Case {
    const char* name;
    std::vector<KeyEvent> events;
    std::vector<json> lines;
  } cases[] = {
      {"Command-Q",
       {{Kind::kModifiersChanged, 55, "", false, kCommand},
        {Kind::kDown, 12, "q", false, kCommand},
        {Kind::kUp, 12, "", false, kCommand},
        {Kind::kModifiersChanged, 55, "", false, 0}},
       {Key("down", 55), Key("down", 12, "q"), Key("up", 12), Key("up", 55)}},
      // Command went down while another application had the focus.
      {"Command held from elsewhere",
       {{Kind::kDown, 8, "c", false, kCommand}, {Kind::kDown, 8, "c", true, kCommand},
        {Kind::kUp, 8, "", false, kCommand}, {Kind::kModifiersChanged, 55, "", false, 0}},
       {Key("down", 55), Key("down", 8, "c"), Key("down", 8, "c", true), Key("up", 8),
        Key("up", 55)}},
      {"Control-Shift-Tab",
       {{Kind::kDown, 48, "", false, kControl | kShift}, {Kind::kUp, 48}},
       {Key("down", 59), Key("down", 56), Key("down", 48), Key("up", 48)}},
  };
  for (const auto& c : cases) {
    Clear();
    // The last case ends with Control and Shift still recorded as down, so the record is emptied
    // for whatever follows.
    surface().pressedKeyCodes.clear();
    for (const auto& e : c.events) surface().dispatchKeyEvent(e);
    EXPECT_EQ(Lines(), c.lines) << c.name;
  }

  // Command-C, Command let go, C let go: C stays owned until its release.
  surface().pressedKeyCodes.clear();
  surface().dispatchKeyEvent({Kind::kModifiersChanged, 55, "", false, kCommand});
  surface().dispatchKeyEvent({Kind::kDown, 8, "c", false, kCommand});
  surface().dispatchKeyEvent({Kind::kModifiersChanged, 55, "", false, 0});
  // The release of C arrives without the Command flag, so only the ownership tells the capture
  // that it belongs to the shortcut.
  EXPECT_TRUE(surface().shortcutCapture().policy.owns(8));
  surface().dispatchKeyEvent({Kind::kUp, 8});
  EXPECT_FALSE(surface().shortcutCapture().policy.owns(8));

  // The focus went elsewhere while the grab held: the next key ends it and releases.
  surface().dispatchKeyEvent({Kind::kDown, 0, "a"});
  Clear();
  fake.host.key = false;
  surface().dispatchKeyEvent({Kind::kDown, 1, "s", false, kCommand});
  // The shortcut that revealed the lost focus is not sent; what goes out is the release of the "a"
  // held from before.
  EXPECT_EQ(Lines(), (std::vector<json>{Key("up", 0)}));
  EXPECT_FALSE(fake.host.grabbed);
  EXPECT_FALSE(surface().shortcutCapture().installed());
}

TEST(RemoteShortcutPolicyTest, DecidesByModifiersOwnershipAndFocus) {
  using D = RemoteShortcutPolicy::Decision;
  RemoteShortcutPolicy policy;
  auto down = [](uint16_t code, uint32_t flags) { return KeyEvent{Kind::kDown, code, "", false, flags}; };
  auto up = [](uint16_t code) { return KeyEvent{Kind::kUp, code}; };
  // Without a modifier or an earlier capture the key is left to the ordinary handlers.
  EXPECT_EQ(policy.decide(down(0, 0), true, true, true), D::kPass);
  EXPECT_EQ(policy.decide(down(48, kControl), true, true, true), D::kCapture);
  // No flag this time: the key is captured because the press before it made the policy its owner.
  EXPECT_EQ(policy.decide(down(48, 0), true, true, true), D::kCapture);  // a repeat, owned
  EXPECT_EQ(policy.decide(up(48), true, true, true), D::kCapture);
  // The release above ended the ownership, so a second one is an ordinary key again.
  EXPECT_EQ(policy.decide(up(48), true, true, true), D::kPass);
  // Lost focus, a local control under the pointer, a focus gone stale: owned keys are dropped.
  for (auto [window, before, after, expected] :
       {std::tuple{false, false, false, D::kPassAndStop}, {true, false, false, D::kPassAndRelease},
        {true, true, false, D::kPass}}) {
    // Captures a key first in each round, so that the check for an empty owned set afterwards
    // shows that something was really dropped.
    policy.decide(down(8, kCommand), true, true, true);
    EXPECT_EQ(policy.decide(down(9, kCommand), window, before, after), expected);
    EXPECT_TRUE(policy.owned.empty());
  }
}

}  // namespace
}  // namespace NativeView
