// Xlib's macros (Status, None, Bool) clash with names of ours, so it comes after our headers.
// clang-format off
#include "TWStreamNative/nativeplatform/render_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace nativeplatform {

namespace {

std::optional<std::string> TextProperty(Display* display, Window window, const char* name,
                                        Atom wanted) {
  Atom property = XInternAtom(display, name, False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, wanted, &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (type == wanted && format == 8) text = std::string(reinterpret_cast<char*>(data), count);
  XFree(data);
  return text;
}

}  // namespace

std::optional<std::vector<WindowListEntry>> OnScreenWindowList() {
  // A connection of its own: the list is read once, at start-up, from the same display.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  struct Closer {
    Display* d;
    ~Closer() { XCloseDisplay(d); }
  } closer{display};
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  std::vector<WindowListEntry> list;
  // The tree lists top-level windows bottom to top; the window server's list runs front to back.
  for (unsigned int i = count; i-- > 0;) {
    Window w = children[i];
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, w, &attributes) || attributes.map_state != IsViewable ||
        attributes.override_redirect) {
      continue;
    }
    WindowListEntry entry;
    entry.name = TextProperty(display, w, "_NET_WM_NAME", utf8);
    if (!entry.name) entry.name = TextProperty(display, w, "WM_NAME", XA_STRING);
    XClassHint hint{};
    if (XGetClassHint(display, w, &hint)) {
      // The application class stands where the owner's name is on the original platform.
      if (hint.res_class != nullptr) entry.ownerName = std::string(hint.res_class);
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    int x = 0, y = 0;
    Window child;
    if (XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child)) {
      entry.x = x;
      entry.y = y;
      entry.width = attributes.width;
    }
    list.push_back(std::move(entry));
  }
  if (children != nullptr) XFree(children);
  return list;
}

}  // namespace nativeplatform
