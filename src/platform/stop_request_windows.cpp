#include <csignal>
#include <deque>
#include <thread>

#include "base/mutex.h"
#include "platform/stop_request.h"
#include "platform/stop_request_windows.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

// Windows calls the console handler on a thread it starts for each event.
// The handler only queues the event for the one thread that acts on it,
// except where returning would end us: a closed console, a log-off or a
// shutdown ends the process as soon as the handler returns (or a few seconds
// later), so there it waits for the orderly stop to have run.
struct Requests {
  Mutex mu;
  CondVar cv;
  std::deque<DWORD> pending GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;  // the orderly stop returned
};

Requests& requests() {
  static Requests* r = new Requests();  // never destroyed: handlers may run while the process ends
  return *r;
}

// The session's end as the tray's window hears it, beside the console's events.
constexpr DWORD kSessionEnd = 0x100;

bool endsOnReturn(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT ||
         event == kSessionEnd;
}

void queue(DWORD event) {
  Requests& r = requests();
  MutexLock lock(r.mu);
  r.pending.push_back(event);
  r.cv.notifyAll();
  if (endsOnReturn(event)) {
    while (!r.stopped) r.cv.wait(lock);
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  queue(event);
  return TRUE;
}

// The names the log gives the request ("Lagwell stops (Ctrl-C)").
std::string describe(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "console closed";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    case kSessionEnd:
      return "session end";
    default:
      return "shutdown";
  }
}

// The status a second request ends with, 128 + the signal the C runtime
// maps the event to, as Linux ends with 128 + the signal.
int exitStatus(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return 128 + SIGINT;
    case CTRL_BREAK_EVENT:
      return 128 + SIGBREAK;
    default:
      return 128 + SIGTERM;
  }
}

}  // namespace

void sessionEnds() { queue(kSessionEnd); }

// From here on requests wait in the queue for handleStopRequests, as blocked
// signals wait on Linux, instead of ending the process.
void prepareStopRequests() {
  requests();
  // A program started in a process group of its own (as startDetached starts
  // the next copy of us) inherits Ctrl-C turned off; ours is turned on again.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void handleStopRequests(std::function<void(const std::string& why)> first, std::function<void(int status)> second) {
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);  // adds nothing when prepared
  std::thread([first = std::move(first), second = std::move(second)] {
    Requests& r = requests();
    auto next = [&r] {
      MutexLock lock(r.mu);
      while (r.pending.empty()) r.cv.wait(lock);
      const DWORD event = r.pending.front();
      r.pending.pop_front();
      return event;
    };
    const DWORD event = next();
    std::thread([first, why = describe(event)] {
      first(why);
      Requests& r = requests();
      MutexLock lock(r.mu);
      r.stopped = true;
      r.cv.notifyAll();
    }).detach();
    second(exitStatus(next()));
  }).detach();
}

}  // namespace lagwell::platform
