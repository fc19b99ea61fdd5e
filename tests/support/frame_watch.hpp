#pragma once

// Knowing when a window on the test's display has taken the input sent to it, from the X server
// rather than from a pause: the window's program answers a ping (_NET_WM_PING) once it has
// handled every event that reached it before, and each frame it draws after that shows as damage
// to the window (the DAMAGE extension), also while another window covers it (Composite keeps the
// window's own picture). Xlib stays inside frame_watch.cpp, whose macros would clash with the
// tests' own names.

#include <chrono>
#include <memory>
#include <string>

namespace testing_support {

class FrameWatch {
 public:
  // Watches the window `id` (a number as xdotool prints it) on `display`; throws when the
  // display or its DAMAGE extension cannot be reached.
  FrameWatch(const std::string& display, const std::string& id);
  ~FrameWatch();
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;

  // How far a wait got: whether the program answered the first ping, and the frames it drew
  // after that answer.
  struct Progress {
    bool settled = false;
    bool answered = false;
    int drawn = 0;
  };

  // Waits until the window's program has handled every event sent to the window before this
  // call and then drawn `frames` frames, or until `limit` has passed. A program that goes to
  // sleep after fewer frames is woken by further pings, which change nothing.
  Progress wait_for_frames(int frames, std::chrono::milliseconds limit);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace testing_support
