// What the program asks of the desktop: message boxes, which also go to
// standard error and are shown only once the desktop shell has started, and
// the default browser (xdg-open on Linux; on Windows the shell's URL handler).
#pragma once

#include <string_view>

#include "base/error.h"

namespace lagwell::platform {

// Style bits a caller passes, as the Windows message box takes them.
inline constexpr unsigned kMessageBoxError = 0x10;

enum class MessageBoxAnswer { Ok, Yes, No };

// Shows a message to the user and waits for the answer. Without a desktop
// the message goes to standard error and questions are answered No.
MessageBoxAnswer messageBox(std::string_view title, std::string_view text, unsigned style);

// Opens an address in the default browser.
Status openBrowser(std::string_view address);

// Lets the running copy that this one asks to show its window come to the
// front: Windows keeps a program in the background from taking the focus
// unless the one the user started allows it. Nothing to do elsewhere.
void allowForeground();

}  // namespace lagwell::platform
