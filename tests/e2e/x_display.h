// What the desktop tests do on their X server, as a user or a window manager
// would: find windows by title, ask one to close, take a picture of the
// screen.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/rtmp_peers.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace lagwell::testing {

// Asks a window to close as a window manager does when its X is clicked.
inline bool askToClose(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool ok = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return ok;
}

// The windows shown on the display whose title matches the pattern.
inline std::vector<unsigned long> windowIds(const std::string& display, const std::string& title,
                                            const std::filesystem::path& dir) {
  std::string out;
  runProgram({"env", "DISPLAY=" + display, "xdotool", "search", "--onlyvisible", "--name", title}, dir,
             std::chrono::seconds(10), nullptr, &out);
  std::vector<unsigned long> ids;
  std::istringstream in(out);
  for (unsigned long id = 0; in >> id;) ids.push_back(id);
  return ids;
}

// The whole screen as a PNG file; what ffmpeg says goes to dir.
inline void screenshot(const std::string& display, const std::string& size, const std::filesystem::path& file,
                       const std::filesystem::path& dir) {
  std::filesystem::create_directories(file.parent_path());
  runProgram({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", size, "-i", display, "-frames:v",
              "1", file.string()},
             dir, std::chrono::seconds(20));
}

}  // namespace lagwell::testing
