#include "platform/this_process.h"
#include "platform/win32_windows.h"

// Needs <windows.h> first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

namespace lagwell::platform {
namespace {

// A console, not a pipe or a file; the C library's isatty also says yes to
// the NUL device.
bool isConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

void lowerThreadPriority() { (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

// TerminateProcess runs nothing of the program's on the way out; ExitProcess
// (which runs DLL detach code) is never reached and only tells the compiler.
void exitNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

void waitForever() {
  for (;;) ::Sleep(INFINITE);
}

// Run elevated: the token of an administrator whose rights are in force.
bool runsAsAdministrator() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                        elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const std::wstring wname = wideFromUtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return utf8FromWide(value);
    }
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
}

void setEnvironment(const std::string& name, const std::string& value) {
  const std::wstring wname = wideFromUtf8(name);
  const std::wstring wvalue = wideFromUtf8(value);
  // The C library keeps a copy of its own beside the process's: both are
  // set, so that getenv and GetEnvironmentVariableW agree.
  ::_wputenv_s(wname.c_str(), wvalue.c_str());
  ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

void unsetEnvironment(const std::string& name) {
  const std::wstring wname = wideFromUtf8(name);
  // The C library's copy too, which getenv and _wspawn read.
  ::_wputenv_s(wname.c_str(), L"");
  ::SetEnvironmentVariableW(wname.c_str(), nullptr);
}

bool stdoutIsTerminal() { return isConsole(STD_OUTPUT_HANDLE); }
bool stderrIsTerminal() { return isConsole(STD_ERROR_HANDLE); }

const std::string_view kSystemName = "windows";

std::vector<std::string> arguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(utf8FromWide(wide[i]));
  ::LocalFree(wide);
  return out;
}

void useBinaryStandardStreams() {
  for (FILE* f : {stdin, stdout, stderr}) ::_setmode(::_fileno(f), _O_BINARY);
}

}  // namespace lagwell::platform
