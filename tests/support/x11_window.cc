/*
 * Implements the XServer probe over one Xlib connection that the header holds as an untyped
 * pointer. The constructor installs an error handler that swallows every X error and retries the
 * connection for up to 20 s; the other methods use that display as they find it, so connected()
 * must hold before any of them is called. Window lookups walk the root's children through the
 * helpers below, reading titles and 32-bit properties. The wait_for_window overloads poll
 * find_window. raise and request_close flush at once so their requests reach the server before the
 * test goes on.
 */
#include "support/x11_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace launcher::testing {
namespace {

// Turns the untyped pointer kept in display_ back into the Xlib type.
Display* as_display(void* display) { return static_cast<Display*>(display); }

// Windows come and go while they are looked at: a request about one that has
// just gone is answered with an error, which is not worth ending the test.
int ignore_error(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

// Tries _NET_WM_NAME as UTF8_STRING first, reading up to 1024 32-bit units, then falls back to
// WM_NAME through XFetchName; nullopt when neither is set.
std::optional<std::string> window_title(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &remaining, &data) ==
          Success &&
      data != nullptr) {
    // Xlib's item count gives the length, so the text does not rely on a terminating NUL.
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  // XFetchName returns nonzero only when the window has a name.
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

// Up to `count` 32-bit items of a window property (Xlib hands them over as
// longs); empty when the window has none.
std::vector<long> long_property(Display* display, Window window, const char* name, long count) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  // The length argument counts 32-bit units and any type is accepted; data in an 8- or 16-bit
  // format is freed and an empty vector is returned.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, count, False, AnyPropertyType, &type,
                         &format, &items, &remaining, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      // Xlib stores format-32 items as C longs, so each item is read at long stride.
      const auto* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + items);
    }
    XFree(data);
  }
  return values;
}

// The children of the root window, bottom first.
std::vector<Window> top_level_windows(Display* display) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> windows;
  // XQueryTree returns 0 on failure, which yields an empty list.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return windows;
  windows.assign(children, children + count);
  if (children != nullptr) XFree(children);
  return windows;
}

}  // namespace

// Example: {10, 20, 300, 200} prints "300x200+10+20", and x = -5 prints "300x200-5+20", since the
// minus sign comes from the number itself.
std::ostream& operator<<(std::ostream& out, const XRect& rect) {
  return out << rect.width << "x" << rect.height << (rect.x < 0 ? "" : "+") << rect.x << (rect.y < 0 ? "" : "+")
             << rect.y;
}

XServer::XServer() {
  // The handler is process-wide and is installed before connecting, so errors about vanished
  // windows never reach Xlib's default handler, which exits.
  XSetErrorHandler(ignore_error);
  // A server that resets after its last client left refuses connections
  // for a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Retries every 50 ms until the deadline; display_ stays null if no connection opens.
  while ((display_ = XOpenDisplay(nullptr)) == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

XServer::~XServer() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

std::optional<unsigned long> XServer::find_window(const std::string& title) { return find_window(title, -1); }

std::optional<unsigned long> XServer::find_window(const std::string& title, long pid) {
  Display* display = as_display(display_);
  for (const Window child : top_level_windows(display)) {
    // An untitled window compares as nullopt and never matches.
    if (window_title(display, child) != title) continue;
    // A pid of -1 matches any owner; otherwise _NET_WM_PID must be exactly one item equal to pid,
    // so windows without it are skipped.
    if (pid < 0 || long_property(display, child, "_NET_WM_PID", 1) == std::vector<long>{pid}) return child;
  }
  return std::nullopt;
}

std::optional<unsigned long> XServer::wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
  return wait_for_window(title, -1, limit);
}

std::optional<unsigned long> XServer::wait_for_window(const std::string& title, long pid,
                                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms and returns nullopt at the deadline without a final check.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto window = find_window(title, pid)) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void XServer::raise(unsigned long window) {
  XRaiseWindow(as_display(display_), window);
  XFlush(as_display(display_));
}

bool XServer::is_viewable(unsigned long window) {
  XWindowAttributes attributes{};
  // A window that is gone fails XGetWindowAttributes and counts as not viewable.
  if (XGetWindowAttributes(as_display(display_), window, &attributes) == 0) return false;
  return attributes.map_state == IsViewable;
}

XRect XServer::rect(unsigned long window) {
  Display* display = as_display(display_);
  XWindowAttributes attributes{};
  // The attributes' x and y are relative to the parent, which under a reparenting window manager
  // is a frame, so the position comes from translating the window's origin to root coordinates.
  XGetWindowAttributes(display, window, &attributes);
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

std::optional<XRect> XServer::popup_rect(unsigned long beside) {
  Display* display = as_display(display_);
  const std::vector<Window> windows = top_level_windows(display);
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {  // the topmost first
    XWindowAttributes attributes{};
    if (*it == beside || XGetWindowAttributes(display, *it, &attributes) == 0) continue;
    // Only mapped override-redirect windows larger than 1x1 in both dimensions count.
    if (attributes.override_redirect && attributes.map_state == IsViewable && attributes.width > 1 &&
        attributes.height > 1) {
      // The candidates are children of the root, so their attribute coordinates are already screen
      // coordinates.
      return XRect{attributes.x, attributes.y, attributes.width, attributes.height};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> XServer::icon_size(unsigned long window) {
  // _NET_WM_ICON begins with width and height, then pixels, so reading two items gives only the
  // first picture's size.
  const auto values = long_property(as_display(display_), window, "_NET_WM_ICON", 2);
  if (values.size() != 2) return std::nullopt;
  return std::pair<int, int>(static_cast<int>(values[0]), static_cast<int>(values[1]));
}

bool XServer::asks_for_no_decorations(unsigned long window) {
  // Items are flags, functions, decorations and so on. Example: {2, 0, 0} is true, {2, 0, 1} is
  // false, and {0, 0, 0} is false because the decorations flag is clear.
  const auto values = long_property(as_display(display_), window, "_MOTIF_WM_HINTS", 5);
  // flags bit 1: the decorations field is set; it is 0 for none.
  return values.size() >= 3 && (values[0] & 2) != 0 && values[2] == 0;
}

std::optional<std::pair<XRect, XRect>> XServer::size_limits(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  // Fails when WM_NORMAL_HINTS is absent; both PMinSize and PMaxSize must be present to return
  // limits.
  if (XGetWMNormalHints(as_display(display_), window, &hints, &supplied) == 0) return std::nullopt;
  if ((hints.flags & PMinSize) == 0 || (hints.flags & PMaxSize) == 0) return std::nullopt;
  // x and y stay 0; the rects carry only sizes.
  return std::pair<XRect, XRect>({0, 0, hints.min_width, hints.min_height}, {0, 0, hints.max_width, hints.max_height});
}

void XServer::request_close(unsigned long window) {
  Display* display = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // l[0] names the protocol and l[1] is its timestamp; with an empty event mask the event goes to
  // the client that created the window.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

bool XServer::wait_for_window_manager(const std::string& hint, std::chrono::milliseconds limit) {
  Display* display = as_display(display_);
  const Window root = DefaultRootWindow(display);
  // Interning with False creates the atom if needed, so the comparison works even before the
  // manager interns it.
  const auto wanted = static_cast<long>(XInternAtom(display, hint.c_str(), False));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The manager's check window names itself as well: the root's property
    // alone may be left over from one that has gone.
    const auto check = long_property(display, root, "_NET_SUPPORTING_WM_CHECK", 1);
    if (check.size() == 1) {
      // The check window must name itself in its own _NET_SUPPORTING_WM_CHECK; a stale root
      // property fails this comparison.
      const auto own = long_property(display, static_cast<Window>(check[0]), "_NET_SUPPORTING_WM_CHECK", 1);
      // Reads up to 4096 atoms of the supported list.
      const auto supported = long_property(display, root, "_NET_SUPPORTED", 4096);
      if (own == check && std::find(supported.begin(), supported.end(), wanted) != supported.end()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace launcher::testing
