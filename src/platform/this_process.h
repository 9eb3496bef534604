// The running program itself: how it ends, who runs it, its environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lagwell::platform {

// Ends the process with status at once: no destructors, no exit handlers
// (threads still running must not see objects destroyed under them).
[[noreturn]] void exitNow(int status);
// Blocks the calling thread for good; the process ends from another.
[[noreturn]] void waitForever();
// Whether the program runs with the system's highest rights (root).
bool runsAsAdministrator();
// A variable of the environment, as UTF-8; none when unset.
std::optional<std::string> environmentVariable(const std::string& name);
// Sets a variable of the environment, for this process and its children.
void setEnvironment(const std::string& name, const std::string& value);
// Removes a variable from the environment, so that children don't get it.
void unsetEnvironment(const std::string& name);
// The calling thread gives way to the program's others from now on (below
// normal priority): for background work beside the live stream.
void lowerThreadPriority();
// main's arguments as UTF-8. Windows hands a C program its arguments in the
// local code page; the wide command line has them as they were sent.
std::vector<std::string> arguments(int argc, char** argv);
// The standard streams carry bytes as they are: no line endings changed on
// the way (which Windows' C library does to text).
void useBinaryStandardStreams();
// Whether standard output or standard error goes to a terminal.
bool stdoutIsTerminal();
bool stderrIsTerminal();

// This system's name, as what is made for one system is named ("linux",
// "windows").
extern const std::string_view kSystemName;

}  // namespace lagwell::platform
