#include "support/child.h"

#ifdef _WIN32
// <windows.h> and Winsock (through win32_windows.h) before the rest.
#include "platform/win32_windows.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/tcp_listener.h"
#include "support/support.h"

namespace lagwell::testing {

#ifndef _WIN32
Child::Child(std::vector<std::string> argv, const std::filesystem::path& outDir,
             const std::map<std::string, std::optional<std::string>>& env) {
  static int counter = 0;
  const std::string stem = std::filesystem::path(argv.at(0)).filename().string() + "-" + std::to_string(++counter);
  outFile_ = outDir / (stem + ".out");
  errFile_ = outDir / (stem + ".err");

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  pid_ = pid;
}

Child::~Child() {
  if (!status_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  eventually(
      [&] {
        int st = 0;
        if (::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG) == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_.has_value();
      },
      limit);
  return status_;
}

void Child::kill(int sig) {
  if (!status_) ::kill(static_cast<pid_t>(pid_), sig);
}

#else
namespace {

struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; }
};

// Our environment with env set over it, as CreateProcessW takes it.
std::wstring environmentBlock(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::wstring, std::wstring, NoCase> vars;
  if (wchar_t* ours = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = ours; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring kv = e;
      const auto eq = kv.find(L'=', 1);  // "=C:=C:\\folder" names a drive's folder
      if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(ours);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[platform::wideFromUtf8(k)] = platform::wideFromUtf8(*v);
    } else {
      vars.erase(platform::wideFromUtf8(k));
    }
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += k + L"=" + v;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

HANDLE process(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Child::Child(std::vector<std::string> argv, const std::filesystem::path& outDir,
             const std::map<std::string, std::optional<std::string>>& env) {
  static int counter = 0;
  const std::string stem = std::filesystem::path(argv.at(0)).stem().string() + "-" + std::to_string(++counter);
  outFile_ = outDir / (stem + ".out");
  errFile_ = outDir / (stem + ".err");

  // As a shell finds it: PATH's folders (and ours), ".exe" added.
  const std::wstring name = platform::wideFromUtf8(argv[0]);
  wchar_t program[MAX_PATH];
  const DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH, program, nullptr);
  if (n == 0 || n >= MAX_PATH) throw std::runtime_error("spawn " + argv[0] + ": No such file or directory");

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE out = ::CreateFileW(outFile_.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = ::CreateFileW(errFile_.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
  auto closeAll = [&] {
    for (HANDLE h : {in, out, err}) {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  };
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    closeAll();
    throw std::runtime_error("spawn " + argv[0] + ": can't open its output files");
  }

  // Only these three handles are the child's.
  HANDLE handles[] = {in, out, err};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring cmd = platform::commandLine(argv);
  std::wstring block = environmentBlock(env);
  PROCESS_INFORMATION pi{};
  const bool ok = ::CreateProcessW(program, cmd.data(), nullptr, nullptr, TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                                   &si.StartupInfo, &pi);
  const DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  closeAll();
  if (!ok) throw std::runtime_error("spawn " + argv[0] + ": error " + std::to_string(code));
  ::CloseHandle(pi.hThread);
  pid_ = pi.dwProcessId;
  handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
}

Child::~Child() {
  if (!status_) {
    kill(9);
    wait(std::chrono::seconds(5));
  }
  ::CloseHandle(process(handle_));
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (::WaitForSingleObject(process(handle_), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(process(handle_), &code);
    status_ = static_cast<int>(code);
  }
  return status_;
}

// A Ctrl-C of its own would need a console shared with the child, and under
// Wine (where GenerateConsoleCtrlEvent reaches nobody) a SIGINT to the
// child's Linux process, whose id Wine doesn't tell.
void Child::kill(int sig) {
  if (!status_) ::TerminateProcess(process(handle_), static_cast<UINT>(128 + sig));
}
#endif

bool Child::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string Child::out() const { return readFile(outFile_); }
std::string Child::err() const { return readFile(errFile_); }

int freePort() {
  // Listening on port 0 lets the system pick the port; the listener goes at once.
  auto l = platform::TcpListener::listen("127.0.0.1:0");
  if (!l) throw std::runtime_error("free port: " + l.error().message());
  const std::string& address = l->address();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

}  // namespace lagwell::testing
