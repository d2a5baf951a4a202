#include "testing/nativestream/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace nativestream {
namespace {

// The display connection of one helper call.
class Connection {
 public:
  explicit Connection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~Connection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

 private:
  Display* display_;
};

int ShiftOf(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

std::optional<std::string> NameOf(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && type == utf8) {
    std::string name(reinterpret_cast<char*>(data), count);
    XFree(data);
    return name;
  }
  if (data != nullptr) XFree(data);
  char* plain = nullptr;
  if (XFetchName(display, window, &plain) && plain != nullptr) {
    std::string name(plain);
    XFree(plain);
    return name;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::unique_ptr<XvfbServer>> XvfbServer::Start(int width, int height) {
  // Parallel tests each start a server; a number of our own choosing, taken by the server's lock
  // file or given up for the next one, keeps them apart even when a killed server left a stale
  // lock behind.
  int first = 100 + static_cast<int>(::getpid() % 4000);
  std::string lastError;
  for (int display = first; display < first + 50; ++display) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return base::Fail("pipe failed");
    ChildOptions options;
    options.argv = {"/usr/bin/Xvfb",
                    ":" + std::to_string(display),
                    "-displayfd",
                    "3",
                    "-screen",
                    "0",
                    std::to_string(width) + "x" + std::to_string(height) + "x24",
                    "-nolisten",
                    "tcp",
                    "-noreset"};
    options.env = EnvironmentWith({});
    options.inherit = {{pipeFds[1], 3}};
    options.pipeStdin = false;
    auto process = ChildProcess::Start(options);
    ::close(pipeFds[1]);
    if (!process) {
      ::close(pipeFds[0]);
      return base::Fail(process.error());
    }
    // The server writes its display number once it accepts connections, or exits.
    std::string number;
    pollfd ready{pipeFds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&ready, 1, 30000) > 0) {
      char buffer[32];
      ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (number.find('\n') == std::string::npos) {
      lastError = (*process)->Stderr();
      continue;
    }
    auto server = std::unique_ptr<XvfbServer>(new XvfbServer());
    server->process_ = std::move(*process);
    server->display_ = ":" + number.substr(0, number.find('\n'));
    return server;
  }
  return base::Fail("Xvfb did not start: " + lastError);
}

XvfbServer::~XvfbServer() {
  // Let the server remove its lock file and socket.
  if (process_) process_->Terminate(std::chrono::seconds(10));
}

base::Result<Screenshot> CaptureScreen(const std::string& name) {
  Connection connection(name);
  Display* display = connection.get();
  if (display == nullptr) return base::Fail("cannot open the display");
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image =
      XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return base::Fail("cannot read the screen");
  Screenshot shot;
  shot.width = attributes.width;
  shot.height = attributes.height;
  shot.pixels.resize(static_cast<size_t>(shot.width) * shot.height);
  int rs = ShiftOf(image->red_mask), gs = ShiftOf(image->green_mask),
      bs = ShiftOf(image->blue_mask);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      shot.pixels[static_cast<size_t>(y) * shot.width + x] = {
          static_cast<int>((p & image->red_mask) >> rs),
          static_cast<int>((p & image->green_mask) >> gs),
          static_cast<int>((p & image->blue_mask) >> bs)};
    }
  }
  XDestroyImage(image);
  return shot;
}

std::optional<WindowInfo> FindWindow(const std::string& name, const std::string& title) {
  Connection connection(name);
  Display* display = connection.get();
  if (display == nullptr) return std::nullopt;
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned int count = 0;
  std::optional<WindowInfo> found;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  for (unsigned int i = 0; i < count && !found; ++i) {
    std::optional<std::string> windowName = NameOf(display, children[i]);
    if (!windowName || *windowName != title) continue;
    XWindowAttributes attributes;
    XGetWindowAttributes(display, children[i], &attributes);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, children[i], root, 0, 0, &x, &y, &child);
    found = WindowInfo{
        children[i], x, y, attributes.width, attributes.height, attributes.map_state == IsViewable};
  }
  if (children != nullptr) XFree(children);
  return found;
}

base::Result<std::unique_ptr<ForeignWindow>> ForeignWindow::Open(const std::string& name,
                                                                 const std::string& title,
                                                                 const std::string& className,
                                                                 int x, int y, int width,
                                                                 int height) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return base::Fail("cannot open the display");
  Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0);
  Xutf8SetWMProperties(display, window, title.c_str(), title.c_str(), nullptr, 0, nullptr, nullptr,
                       nullptr);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XClassHint hint;
  std::string instance = className;
  hint.res_name = instance.data();
  hint.res_class = instance.data();
  XSetClassHint(display, window, &hint);
  XMapWindow(display, window);
  XSync(display, False);
  auto foreign = std::unique_ptr<ForeignWindow>(new ForeignWindow());
  foreign->display_ = display;
  foreign->window_ = window;
  return foreign;
}

ForeignWindow::~ForeignWindow() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

}  // namespace nativestream
