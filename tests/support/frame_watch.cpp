#include "support/frame_watch.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <stdexcept>

namespace testing_support {

namespace {

// A window that goes away while it is watched (its program ended) is no reason to end the test
// program, which is what Xlib's default handler does.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// How long the watch lets a window rest without a frame before it pings it awake again.
constexpr int WAKE_AFTER_MS = 100;

}  // namespace

struct FrameWatch::Connection {
  Display* display = nullptr;
  ::Window window = 0;
  ::Window root = 0;
  Atom protocols = 0;
  Atom ping = 0;
  int damage_event = 0;
  Damage damage = 0;
  long last_token = 0;

  // The ping a window manager sends to learn whether a program still handles its events: the
  // program sends it back to the root window, where the watch listens.
  void send_ping(long token) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = token;
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
};

FrameWatch::FrameWatch(const std::string& display, const std::string& id)
    : connection_(std::make_unique<Connection>()) {
  Connection& c = *connection_;
  XSetErrorHandler(ignore_error);
  c.display = XOpenDisplay(display.c_str());
  if (!c.display) throw std::runtime_error("cannot open display " + display);
  int damage_error = 0, composite_event = 0, composite_error = 0;
  if (!XDamageQueryExtension(c.display, &c.damage_event, &damage_error) ||
      !XCompositeQueryExtension(c.display, &composite_event, &composite_error)) {
    XCloseDisplay(c.display);
    throw std::runtime_error("display " + display + " lacks the DAMAGE or Composite extension");
  }
  c.window = std::stoul(id);
  c.root = DefaultRootWindow(c.display);
  c.protocols = XInternAtom(c.display, "WM_PROTOCOLS", False);
  c.ping = XInternAtom(c.display, "_NET_WM_PING", False);
  XSelectInput(c.display, c.root, SubstructureNotifyMask);
  // The window is drawn into a picture of its own, which the X server copies to the screen: a
  // frame drawn while another window covers it, as a dialog opened from it does, still draws
  // and is reported. Drawn straight to the screen, such a frame would be clipped away unseen.
  XCompositeRedirectWindow(c.display, c.window, CompositeRedirectAutomatic);
  // Every drawing request is reported, so that each frame counts, however little it changed.
  c.damage = XDamageCreate(c.display, c.window, XDamageReportRawRectangles);
  XSync(c.display, False);
}

FrameWatch::~FrameWatch() {
  XDamageDestroy(connection_->display, connection_->damage);
  XCloseDisplay(connection_->display);
}

FrameWatch::Progress FrameWatch::wait_for_frames(int frames, std::chrono::milliseconds limit) {
  Connection& c = *connection_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The X server hands the ping to the program after every event sent before it, so its answer
  // means they have all been handled; frames drawn before it do not count.
  const long token = ++c.last_token;
  c.send_ping(token);
  Progress progress;
  bool& answered = progress.answered;
  int& drawn = progress.drawn;
  long last_answered = 0;
  for (;;) {
    while (XPending(c.display)) {
      XEvent event;
      XNextEvent(c.display, &event);
      if (event.type == ClientMessage && event.xclient.window == c.root &&
          static_cast<Atom>(event.xclient.data.l[0]) == c.ping) {
        last_answered = event.xclient.data.l[1];
        if (last_answered == token) answered = true;
      } else if (event.type == c.damage_event + XDamageNotify) {
        // A request that damaged several rectangles reports each; the last one ends it.
        const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
        if (answered && !damage.more) ++drawn;
      }
    }
    // Every ping answered, so that none wakes the window once the wait is over.
    progress.settled = answered && drawn >= frames && last_answered == c.last_token;
    if (progress.settled || std::chrono::steady_clock::now() > deadline) return progress;
    pollfd readable{ConnectionNumber(c.display), POLLIN, 0};
    // A program that sleeps until its next event is pinged again to draw more frames. One that
    // has not answered is not: a ping it missed is its fault to show, not the watch's to hide.
    if (poll(&readable, 1, WAKE_AFTER_MS) == 0 && answered) c.send_ping(++c.last_token);
  }
}

}  // namespace testing_support
