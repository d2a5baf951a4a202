/*
 * Runs an Xvfb display and an openbox window manager as child processes and acts on the display as
 * outside X clients would. The helpers take the display's name, and most open a connection just
 * for the one call, so they share no state with each other. Window searches walk the tree with
 * FindNamed and fill in geometry with Describe. PassiveKeyGrab and ForeignWindow instead keep
 * their connection open, because a grab or window lasts no longer than the client that owns it.
 */
#include "testing/nativestream/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace nativestream {
namespace {

// The display connection of one helper call.
class Connection {
 public:
  // display_ is null when the display cannot be opened, so callers test get() before use.
  explicit Connection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~Connection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

 private:
  Display* display_;
};

// Counts the zero bits below a colour mask: 0xFF0000 gives 16. An empty mask gives 0 instead of
// looping forever.
int ShiftOf(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME through XFetchName; nullopt
// means that neither could be read.
std::optional<std::string> NameOf(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so 1024 reads up to 4096 bytes of the name.
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && type == utf8) {
    std::string name(reinterpret_cast<char*>(data), count);
    XFree(data);
    return name;
  }
  // Xlib can hand back a buffer even when the type does not match, so it is freed on this path
  // too.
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
  // Up to 50 numbers are tried. A process with pid 5234 starts at 100 + 1234 = 1334 and goes up to
  // 1383.
  for (int display = first; display < first + 50; ++display) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return base::Fail("pipe failed");
    ChildOptions options;
    options.argv = {"/usr/bin/Xvfb",
                    // Appended: g++ 12 warns falsely (-Wrestrict) about a literal put in front.
                    std::string(":").append(std::to_string(display)), "-displayfd", "3", "-screen",
                    "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                    "tcp", "-noreset"};
    options.env = EnvironmentWith({});
    // The pipe's write end becomes descriptor 3 in the child, the number given after -displayfd.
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
    // A read may bring part of the line, so the loop goes on to the newline. It also ends after 30
    // s without data, or at end of file when the server exits; the latter works because the parent
    // has closed its own write end.
    while (number.find('\n') == std::string::npos && ::poll(&ready, 1, 30000) > 0) {
      char buffer[32];
      ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (number.find('\n') == std::string::npos) {
      // The error text is copied out first: `continue` destroys `process`, which kills a server
      // that is still running, and the next number is tried.
      lastError = (*process)->Stderr();
      continue;
    }
    auto server = std::unique_ptr<XvfbServer>(new XvfbServer());
    server->process_ = std::move(*process);
    // Appended: g++ 12 warns falsely (-Wrestrict) about a literal put in front.
    server->display_ = std::string(":").append(number, 0, number.find('\n'));
    return server;
  }
  return base::Fail("Xvfb did not start: " + lastError);
}

XvfbServer::~XvfbServer() {
  // Let the server remove its lock file and socket.
  if (process_) process_->Terminate(std::chrono::seconds(10));
}

// Reads the root window in one request and splits each pixel into channels by the image's own
// masks, so the byte order of the server does not matter.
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
      // With a red mask of 0xFF0000, the pixel 0x123456 gives red 0x12, or 18.
      shot.pixels[static_cast<size_t>(y) * shot.width + x] = {
          static_cast<int>((p & image->red_mask) >> rs),
          static_cast<int>((p & image->green_mask) >> gs),
          static_cast<int>((p & image->blue_mask) >> bs)};
    }
  }
  // This frees the pixel data along with the image structure.
  XDestroyImage(image);
  return shot;
}

namespace {

// Every client window with this name under `under`: those at this level first, then those
// below, in the tree's order.
void FindNamed(Display* display, Window under, const std::string& title, int depth,
               std::vector<Window>* found) {
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return;
  std::vector<Window> others;
  for (unsigned int i = 0; i < count; ++i) {
    std::optional<std::string> windowName = NameOf(display, children[i]);
    if (windowName && *windowName == title) {
      // A window that matches is not searched further, so a child of the same name inside it is
      // not reported.
      found->push_back(children[i]);
    } else {
      others.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  // A window manager puts each client into a frame of its own, one or two levels down.
  if (depth > 0) {
    // The descent happens after the whole level has been checked, and depth bounds it: a start at
    // 2 covers children, grandchildren and great-grandchildren of the first window.
    for (Window other : others) FindNamed(display, other, title, depth - 1, found);
  }
}

// Climbs from a client to the ancestor directly below the root, which is the manager's frame if
// there is one and otherwise the window itself. The root has no parent, so it is returned as it
// is.
Window TopLevel(Display* display, Window w) {
  while (true) {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) return w;
    // Only the parent is of interest, but XQueryTree allocates the list of children all the same.
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

std::optional<WindowInfo> Describe(Display* display, Window w) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, w, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // A window's own x and y are relative to its parent, which may be a frame; translating its
  // corner (0, 0) gives the position on the screen.
  XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child);
  WindowInfo info{w, x, y, attributes.width, attributes.height, attributes.map_state == IsViewable};
  Window top = TopLevel(display, w);
  XWindowAttributes frame;
  // The top window is a child of the root, so its x and y are already screen positions. If the
  // query fails, the frame fields keep their defaults.
  if (XGetWindowAttributes(display, top, &frame)) {
    info.frameX = frame.x;
    info.frameY = frame.y;
    info.frameWidth = frame.width;
    info.frameHeight = frame.height;
  }
  return info;
}

}  // namespace

// An empty result stands both for no match and for a display that cannot be opened. Windows whose
// attributes cannot be read are left out.
std::vector<WindowInfo> FindWindows(const std::string& name, const std::string& title) {
  Connection connection(name);
  Display* display = connection.get();
  if (display == nullptr) return {};
  std::vector<Window> named;
  FindNamed(display, DefaultRootWindow(display), title, 2, &named);
  std::vector<WindowInfo> found;
  for (Window w : named) {
    if (std::optional<WindowInfo> info = Describe(display, w)) found.push_back(*info);
  }
  return found;
}

std::optional<WindowInfo> FindWindow(const std::string& name, const std::string& title) {
  std::vector<WindowInfo> found = FindWindows(name, title);
  if (found.empty()) return std::nullopt;
  // The first match is the one nearest the root within its branch, as FindNamed lists a level
  // before what lies below it.
  return found.front();
}

bool KeysDoNotRepeat(const std::string& name) {
  Connection connection(name);
  if (connection.get() == nullptr) return false;
  // This setting belongs to the server, not to the connection, so it stays in force after the
  // connection closes.
  XAutoRepeatOff(connection.get());
  return true;
}

// Gives -1 when the program cannot be started, otherwise what Wait returns, so 0 means that
// xdotool reported success. It is killed if it runs longer than 30 s.
int Xdotool(const std::string& display, const std::vector<std::string>& args) {
  ChildOptions options;
  options.argv = {"/usr/bin/xdotool"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = EnvironmentWith({"DISPLAY=" + display});
  options.pipeStdin = false;
  auto child = ChildProcess::Start(options);
  if (!child) return -1;
  return (*child)->Wait(std::chrono::seconds(30));
}

namespace {

// Sends a client message about `window` to the root, where window managers listen: the two
// substructure masks select the client that manages the root's children.
void SendToRoot(Display* display, Window window, const char* type, long l0, long l1, long l2,
                long l3) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, type, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureNotifyMask | SubstructureRedirectMask, &event);
  // The sync makes sure that the server has handled the event before the caller closes its
  // connection; it does not wait for the window manager to act.
  XSync(display, False);
}

}  // namespace

void RequestMaximize(const std::string& name, unsigned long window) {
  Connection connection(name);
  Display* display = connection.get();
  if (display == nullptr) return;
  // In the EWMH message the first 1 adds the states, where 0 would remove them, and the last 1
  // names an ordinary application as the source. One message carries both directions, so they
  // change together.
  SendToRoot(display, window, "_NET_WM_STATE", 1,
             static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
             static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 1);
}

// Asks politely through WM_DELETE_WINDOW, so the program may save, ask or refuse; the window can
// still exist when this returns.
void RequestClose(const std::string& name, unsigned long window) {
  Connection connection(name);
  Display* display = connection.get();
  if (display == nullptr) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // The event goes to the window itself, and an empty event mask delivers it to the client that
  // created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

base::Result<std::unique_ptr<WindowManager>> WindowManager::Start(const std::string& display) {
  ChildOptions options;
  options.argv = {"/usr/bin/openbox", "--sm-disable"};
  options.env = EnvironmentWith({"DISPLAY=" + display});
  options.pipeStdin = false;
  auto process = ChildProcess::Start(options);
  if (!process) return base::Fail(process.error());
  auto wm = std::unique_ptr<WindowManager>(new WindowManager());
  wm->process_ = std::move(*process);
  // Running once it names itself on the root window; the server sends no event to an outside
  // client for that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt opens its own connection and closes it at the end of the round, before the next
    // wait.
    Connection connection(display);
    if (connection.get() != nullptr) {
      Atom check = XInternAtom(connection.get(), "_NET_SUPPORTING_WM_CHECK", False);
      Atom type;
      int format;
      unsigned long count = 0, after;
      unsigned char* data = nullptr;
      // The query also succeeds for a property that is absent, with a count of 0, so the count
      // decides.
      bool running =
          XGetWindowProperty(connection.get(), DefaultRootWindow(connection.get()), check, 0, 1,
                             False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
          count == 1;
      if (data != nullptr) XFree(data);
      if (running) return wm;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Fail("openbox did not start: " + wm->process_->Stderr());
}

WindowManager::~WindowManager() {
  // Asks openbox to end and waits up to 10 s before it is killed.
  if (process_) process_->Terminate(std::chrono::seconds(10));
}

base::Result<std::unique_ptr<PassiveKeyGrab>> PassiveKeyGrab::Start(const std::string& name,
                                                                    const std::string& keysym,
                                                                    unsigned int modifiers) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return base::Fail("cannot open the display");
  KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym.c_str()));
  // The server matches the modifiers exactly, so the key with a further modifier held is not
  // caught. Asynchronous modes keep keyboard and pointer events flowing during the grab.
  XGrabKey(display, code, modifiers, DefaultRootWindow(display), True, GrabModeAsync,
           GrabModeAsync);
  // The grab is in place on the server once this returns, so a key sent afterwards by another
  // client is counted.
  XSync(display, False);
  auto grab = std::unique_ptr<PassiveKeyGrab>(new PassiveKeyGrab());
  grab->display_ = display;
  return grab;
}

PassiveKeyGrab::~PassiveKeyGrab() {
  // Closing the connection also releases the grab.
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

// The count runs over the object's whole life: two presses before the first call and one more
// before the second give 2 and then 3.
int PassiveKeyGrab::Presses() {
  auto* display = static_cast<Display*>(display_);
  // The sync brings in events the server has already sent, and False keeps them in the queue for
  // the loop.
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == KeyPress) ++presses_;
  }
  return presses_;
}

// Creates and maps a window that belongs to a separate client connection, which the returned
// object owns together with the window.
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
  // NameOf reads this property before the older name, so the title is written here as plain UTF-8
  // bytes.
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XClassHint hint;
  // The class hint takes non-const pointers, so a local copy supplies them; the name and the class
  // are the same string.
  std::string instance = className;
  hint.res_name = instance.data();
  hint.res_class = instance.data();
  XSetClassHint(display, window, &hint);
  XMapWindow(display, window);
  // The server has processed the map request after this, though a window manager may still be
  // placing the window.
  XSync(display, False);
  auto foreign = std::unique_ptr<ForeignWindow>(new ForeignWindow());
  foreign->display_ = display;
  foreign->window_ = window;
  return foreign;
}

ForeignWindow::~ForeignWindow() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  // The window must go before the connection through which it is destroyed.
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

}  // namespace nativestream
