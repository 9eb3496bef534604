// What the system's requests to end the program (Ctrl-C, SIGTERM; a closed
// console or a log-off elsewhere) become: the first asks for an orderly stop,
// a second for one at once.
#pragma once

#include <functional>
#include <string>

namespace lagwell::platform {

// Called first, in the main thread before any other starts: requests then
// reach only the thread that handleStopRequests starts, and a peer that
// closed a socket shows as a failed write, never as a request to end.
void prepareStopRequests();

// Watches for requests on a thread of its own. first runs on a fresh thread
// with the request's name ("SIGINT", "SIGTERM"); second runs on the watching
// thread with the exit status the process should end with (128 + signal).
void handleStopRequests(std::function<void(const std::string& why)> first, std::function<void(int status)> second);

}  // namespace lagwell::platform
