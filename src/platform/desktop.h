// What the program asks of the desktop. A Windows build shows message boxes
// and opens the default browser through the shell; here a message box becomes
// a clear line on standard error and the browser is opened with xdg-open.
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

}  // namespace lagwell::platform
