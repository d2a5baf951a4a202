// The window-server questions of the render window, asked of X11 over GLFW's own connection.
// Xlib's macros (Status, None, Bool) clash with names of ours, so it comes after our headers.
// clang-format off
#include "TWStreamNative/nativeplatform/render_window.h"

#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

// GLFW's own X11 connection and window handles; its native header would pull in RandR headers
// that nothing here needs.
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace nativeplatform {
namespace {

// The top-level window (a child of the root) that holds `w`: the window manager's frame when
// there is one, else the window itself.
Window TopLevelOf(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  while (w != 0) {
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
  return 0;
}

std::optional<int64_t> ProcessOf(Display* d, Window w) {
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  // The focus may rest on a child of the window that carries the property.
  for (int depth = 0; w != 0 && depth < 16; ++depth) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      std::optional<int64_t> pid;
      if (type == XA_CARDINAL && format == 32 && count == 1) {
        pid = static_cast<int64_t>(*reinterpret_cast<unsigned long*>(data));
      }
      XFree(data);
      if (pid) return pid;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    if (children != nullptr) XFree(children);
    if (parent == root) return std::nullopt;
    w = parent;
  }
  return std::nullopt;
}

void SendState(Display* d, Window w, bool add, const char* state) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = add ? 1 : 0;
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(d, state, False));
  event.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask,
             &event);
  XFlush(d);
}

}  // namespace

std::optional<int64_t> RenderWindow::FrontmostProcessId() {
  Display* d = glfwGetX11Display();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == 0 || focus == PointerRoot) return std::nullopt;
  return ProcessOf(d, focus);
}

std::optional<Point> RenderWindow::PixelPosition() {
  Display* d = glfwGetX11Display();
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &x, &y, &mask)) {
    return std::nullopt;  // on another screen
  }
  return Point{double(rootX), double(rootY)};
}

bool RenderWindow::MoveWithoutEvent(Point pixel) {
  Display* d = glfwGetX11Display();
  // The server reports the warp as a motion, which the surface's echo check swallows.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, static_cast<int>(pixel.x),
               static_cast<int>(pixel.y));
  XFlush(d);
  return true;
}

std::optional<std::vector<StackedWindow>> RenderWindow::WindowStack() {
  Display* d = glfwGetX11Display();
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    return std::nullopt;
  }
  std::vector<StackedWindow> list;
  // The tree lists the root's children bottom to top.
  for (unsigned int i = count; i-- > 0;) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    list.push_back({static_cast<uint64_t>(children[i]), a.override_redirect ? 1 : 0,
                    Rect{double(a.x), double(a.y), double(a.width + 2 * a.border_width),
                         double(a.height + 2 * a.border_width)}});
  }
  if (children != nullptr) XFree(children);
  return list;
}

uint64_t RenderWindow::WindowNumber() {
  return static_cast<uint64_t>(TopLevelOf(glfwGetX11Display(), glfwGetX11Window(window_)));
}

bool RenderWindow::GrabKeyboard() {
  Display* d = glfwGetX11Display();
  // Owner events: keys still go to whichever of our windows they are for.
  int result = XGrabKeyboard(d, glfwGetX11Window(window_), True, GrabModeAsync, GrabModeAsync,
                             CurrentTime);
  XFlush(d);
  grabbed_ = result == GrabSuccess;
  return grabbed_;
}

void RenderWindow::UngrabKeyboard() {
  if (!grabbed_) return;
  Display* d = glfwGetX11Display();
  XUngrabKeyboard(d, CurrentTime);
  XFlush(d);
  grabbed_ = false;
}

bool RenderWindow::FullscreenState() { return fullscreenState_; }

void RenderWindow::SetFullscreenState(bool on) {
  if (fullscreenState_ == on) return;
  fullscreenState_ = on;
  SendState(glfwGetX11Display(), glfwGetX11Window(window_), on, "_NET_WM_STATE_FULLSCREEN");
}

}  // namespace nativeplatform
