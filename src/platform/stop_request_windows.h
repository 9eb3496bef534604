// What the tray's window hears of the session's end, passed on as a stop
// request like a console's log-off or shutdown event.
#pragma once

namespace lagwell::platform {

// Queues the request ("session end") and returns once the orderly stop it
// starts has run: Windows ends the process as soon as the window answers.
void sessionEnds();

}  // namespace lagwell::platform
