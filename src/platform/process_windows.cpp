#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "base/mutex.h"
#include "platform/process.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {
namespace {

// Captured output beyond this is dropped: ffmpeg at "-loglevel error" writes
// little, and a runaway child must not grow our memory.
constexpr size_t kMaxOutput = 1 << 20;

// The exit code our TerminateProcess gives, as a shell reports SIGKILL; a
// child ended that way by us reads "signal: killed" as it does on Linux.
constexpr UINT kKilledExitCode = 137;

// How long the capture pipe may stay silent after the child ended before we
// stop reading: a grandchild may hold its write end open.
constexpr DWORD kDrainQuietMs = 200;

// The command line CommandLineToArgvW and the C runtime split back into
// exactly these arguments: quotes around an argument with blanks or quotes,
// a quote escaped with a backslash, and a run of backslashes doubled only
// where a quote follows it (the closing one included).
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A name without an extension is the ".exe" of that name, as the shell
// finds programs; we start executables only, never scripts.
std::optional<std::wstring> existing(const std::wstring& path) {
  if (isFile(path)) return path;
  const size_t slash = path.find_last_of(L"\\/");
  const size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) {
    if (isFile(path + L".exe")) return path + L".exe";
  }
  return std::nullopt;
}

// The program to start: a name with a path separator as it is, otherwise the
// first match in a folder of PATH (not the current folder, which Linux's
// lookup doesn't search either).
std::optional<std::wstring> findProgram(const std::string& name) {
  const std::wstring wname = wideFromUtf8(name);
  if (wname.find_first_of(L"\\/:") != std::wstring::npos) return existing(wname);
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring path(n, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  size_t from = 0;
  while (from <= path.size()) {
    size_t to = path.find(L';', from);
    if (to == std::wstring::npos) to = path.size();
    std::wstring dir = path.substr(from, to - from);
    from = to + 1;
    // Folders in PATH may be quoted.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (auto found = existing(dir + wname)) return found;
  }
  return std::nullopt;
}

// The words a missing program gets on Linux, so callers and logs read the same.
Error notFound(std::string_view what) {
  return Error(fmt::format("{}: No such file or directory", what),
               std::make_error_code(std::errc::no_such_file_or_directory));
}

Error startError(std::string_view what, DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return notFound(what);
  return win32Error(what, code);
}

// GCC's system_category for MinGW maps no Win32 code to a generic condition,
// so a reader that went away is said in errno's terms, as Linux says it.
Error writeError(DWORD code) {
  if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) {
    return Error("write |1: Broken pipe", std::make_error_code(std::errc::broken_pipe));
  }
  return win32Error("write |1", code);
}

// Writes all of data to a pipe, blocking while it is full.
Status writeAll(HANDLE h, std::span<const uint8_t> data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return writeError(::GetLastError());
    data = data.subspan(n);
  }
  return {};
}

std::string describeExit(DWORD code, bool killedByUs) {
  if (killedByUs && code == kKilledExitCode) return "signal: killed";
  // An unhandled exception ends a process with its NTSTATUS, read in hex.
  if (code >= 0xC0000000u) return fmt::format("exit status {:#010x}", code);
  return fmt::format("exit status {}", code);
}

// Every child belongs to this job; the system kills what is in it when its
// last handle closes, which is when our process ends however it ends.
HANDLE childrenJob() {
  static const HANDLE job = [] {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr) return h;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(h);
      return HANDLE(nullptr);
    }
    return h;
  }();
  return job;
}

// The list CreateProcessW takes to hand the child exactly these handles
// (each once), and no other inheritable handle we hold.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    std::sort(handles_.begin(), handles_.end());
    handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!handles_.empty() && !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                          handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  bool inherits() const { return !handles_.empty(); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// An inheritable handle to the NUL device.
HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// A pipe whose end for the child (read end for its input, write end for its
// output) is inheritable and ours is not.
bool makePipe(HANDLE& childEnd, HANDLE& ourEnd, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  // Room for a burst of ffmpeg's log or a chunk of input without blocking.
  if (!::CreatePipe(&r, &w, &sa, 1 << 16)) return false;
  childEnd = childReads ? r : w;
  ourEnd = childReads ? w : r;
  ::SetHandleInformation(ourEnd, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// The C runtime's start-up block (STARTUPINFO's lpReserved2) that gives a
// child descriptors 3 and 4: a count, a flag byte per descriptor, a handle
// per descriptor, packed. 0 to 2 are marked closed, so the runtime takes the
// standard handles for them.
std::string crtDescriptors(HANDLE three, HANDLE four) {
  constexpr int kCount = 5;
  constexpr char kOpenPipe = 0x01 | 0x08;  // FOPEN | FPIPE
  std::string block(sizeof(int) + kCount + kCount * sizeof(HANDLE), '\0');
  std::memcpy(block.data(), &kCount, sizeof kCount);
  block[sizeof(int) + 3] = kOpenPipe;
  block[sizeof(int) + 4] = kOpenPipe;
  for (int fd = 0; fd < kCount; ++fd) {
    const HANDLE h = fd == 3 ? three : fd == 4 ? four : INVALID_HANDLE_VALUE;
    std::memcpy(block.data() + sizeof(int) + kCount + fd * sizeof(HANDLE), &h, sizeof h);
  }
  return block;
}

void closeIfOpen(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// Nice values of Linux, 0 to 19, in Windows' few classes.
DWORD priorityClass(int nice) {
  if (nice >= 15) return IDLE_PRIORITY_CLASS;
  if (nice > 0) return BELOW_NORMAL_PRIORITY_CLASS;
  return 0;  // the same as ours
}

// Detached programs' handles, kept so waitDetached can read an exit code
// after the program ended (a process id alone names nothing once it has).
Mutex detachedMu;
std::map<int64_t, HANDLE> detached GUARDED_BY(detachedMu);

// Our environment block with vars set over it; Windows compares names
// without case.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  for (const auto& [k, v] : env) vars.emplace_back(wideFromUtf8(k), wideFromUtf8(v));
  auto replaced = [&](std::wstring_view entry) {
    // Names like "=C:" (a drive's current folder) start with '='.
    const size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) return false;
    const std::wstring_view name = entry.substr(0, eq);
    return std::any_of(vars.begin(), vars.end(), [&](const auto& kv) {
      return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), kv.first.data(),
                                    static_cast<int>(kv.first.size()), TRUE) == CSTR_EQUAL;
    });
  };
  std::wstring block;
  if (wchar_t* ours = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = ours; *e != L'\0'; e += std::wcslen(e) + 1) {
      if (!replaced(e)) {
        block += e;
        block.push_back(L'\0');
      }
    }
    ::FreeEnvironmentStringsW(ours);
  }
  for (const auto& [k, v] : vars) {
    block += k + L"=" + v;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line.push_back(L' ');
    line += quoteArgument(wideFromUtf8(a));
  }
  return line;
}

Result<std::unique_ptr<Process>> Process::start(Options opt, const Context& ctx) {
  if (opt.argv.empty()) return Error("start: no program");
  const std::string& name = opt.argv[0];
  if (ctx.done()) return Error::wrap(fmt::format("start {}", name), ctx.error());
  const auto program = findProgram(name);
  if (!program) return notFound(fmt::format("start {}", name));

  HANDLE childIn = nullptr, ourIn = nullptr, childOut = nullptr, ourOut = nullptr, nulOut = nullptr;
  HANDLE childReads = nullptr, toChild = nullptr, childWrites = nullptr, fromChild = nullptr;
  auto closeAll = [&] {
    for (HANDLE* h : {&childIn, &ourIn, &childOut, &ourOut, &nulOut, &childReads, &toChild, &childWrites, &fromChild}) {
      closeIfOpen(*h);
    }
  };
  if (opt.stdinPipe ? !makePipe(childIn, ourIn, true) : (childIn = openNul(GENERIC_READ)) == INVALID_HANDLE_VALUE) {
    const Error e = lastError("pipe");
    closeAll();
    return e;
  }
  if (opt.output != Output::Discard && !makePipe(childOut, ourOut, false)) {
    const Error e = lastError("pipe");
    closeAll();
    return e;
  }
  if (opt.devtoolsPipe && (!makePipe(childReads, toChild, true) || !makePipe(childWrites, fromChild, false))) {
    const Error e = lastError("pipe");
    closeAll();
    return e;
  }
  if (opt.output != Output::Combined && (nulOut = openNul(GENERIC_WRITE)) == INVALID_HANDLE_VALUE) {
    const Error e = lastError("open NUL");
    closeAll();
    return e;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // A tool that makes a window of its own (a browser) keeps it hidden.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = childIn;
  si.StartupInfo.hStdOutput = opt.output == Output::Combined ? childOut : nulOut;
  si.StartupInfo.hStdError = opt.output == Output::Discard ? nulOut : childOut;
  std::vector<HANDLE> inherited = {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError};
  const std::string crtBlock = opt.devtoolsPipe ? crtDescriptors(childReads, childWrites) : std::string();
  if (opt.devtoolsPipe) {
    inherited.insert(inherited.end(), {childReads, childWrites});
    si.StartupInfo.cbReserved2 = static_cast<WORD>(crtBlock.size());
    si.StartupInfo.lpReserved2 = reinterpret_cast<LPBYTE>(const_cast<char*>(crtBlock.data()));
  }
  HandleList handles(inherited);
  if (handles.get() == nullptr) {
    const Error e = lastError("start " + name);
    closeAll();
    return e;
  }
  si.lpAttributeList = handles.get();

  // Suspended until it is in the job, so nothing it starts can escape it. No
  // window and no share in our console's Ctrl-C: we end it ourselves, in
  // order (a recording must finish its file).
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
  std::wstring cmd = commandLine(opt.argv);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                        &pi)) {
    const DWORD code = ::GetLastError();
    closeAll();
    return startError(fmt::format("start {}", name), code);
  }
  // Without a job (a Windows too old to nest ours in the one we run in) the
  // child still runs; it is only not ended for us should we crash.
  if (HANDLE job = childrenJob(); job != nullptr) ::AssignProcessToJobObject(job, pi.hProcess);
  // Set while it is suspended rather than as a creation flag, which Wine
  // ignores.
  if (const DWORD cls = priorityClass(opt.nice); cls != 0) ::SetPriorityClass(pi.hProcess, cls);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  for (HANDLE* h : {&childIn, &childOut, &nulOut, &childReads, &childWrites}) closeIfOpen(*h);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pi.dwProcessId;
  p->pidfd_ = fromHandle(pi.hProcess);
  {
    MutexLock lock(p->inMu_);  // nobody else has it yet: for the analysis
    p->inFd_ = ourIn != nullptr ? fromHandle(ourIn) : kNoHandle;
  }
  p->outFd_ = ourOut != nullptr ? fromHandle(ourOut) : kNoHandle;
  if (opt.devtoolsPipe) {
    p->toDevtools_ = Fd(fromHandle(toChild));
    p->fromDevtools_ = Fd(fromHandle(fromChild));
  }
  p->monitor_ = std::thread([raw = p.get(), ctx] { raw->monitor(ctx); });
  return p;
}

// An anonymous pipe has no overlapped reads to wait on beside the process,
// so the monitor reads what PeekNamedPipe says is there between waits.
void Process::monitor(Context ctx) {
  const HANDLE process = toHandle(pidfd_);
  // Reads what is waiting; false once the pipe has ended.
  auto drain = [this]() {
    if (outFd_ == kNoHandle) return false;
    for (;;) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(toHandle(outFd_), nullptr, 0, nullptr, &avail, nullptr)) {
        ::CloseHandle(toHandle(outFd_));
        outFd_ = kNoHandle;
        return false;
      }
      if (avail == 0) return true;
      char buf[16384];
      DWORD n = 0;
      if (!::ReadFile(toHandle(outFd_), buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) continue;
      MutexLock lock(mu_);
      const size_t room = kMaxOutput - std::min(kMaxOutput, out_.size());
      out_.append(buf, std::min<size_t>(room, n));
    }
  };

  bool cancelled = false;
  for (;;) {
    drain();
    // The token has no handle to wait on: look at it every 50 ms, and at
    // the pipe as often.
    if (::WaitForSingleObject(process, outFd_ != kNoHandle ? 20 : 50) == WAIT_OBJECT_0) break;
    if (!cancelled && ctx.done()) {
      cancelled = true;
      kill();
    }
  }
  // What the child wrote before it ended; a grandchild that keeps the pipe
  // open is not waited for long.
  auto quietSince = ::GetTickCount64();
  while (outFd_ != kNoHandle) {
    MutexLock lock(mu_);
    const size_t before = out_.size();
    lock.unlock();
    if (!drain()) break;
    lock.lock();
    const bool grew = out_.size() != before;
    lock.unlock();
    if (grew) quietSince = ::GetTickCount64();
    if (::GetTickCount64() - quietSince > kDrainQuietMs) {
      ::CloseHandle(toHandle(outFd_));
      outFd_ = kNoHandle;
      break;
    }
    ::Sleep(5);
  }

  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) code = static_cast<DWORD>(-1);
  bool killedByUs = false;
  {
    MutexLock lock(mu_);
    killedByUs = killed_;
  }
  ended(code == 0 ? std::nullopt : std::optional(describeExit(code, killedByUs)), cancelled, ctx);
}

Process::~Process() {
  kill();
  if (monitor_.joinable()) monitor_.join();
  closeStdin();
  if (pidfd_ != kNoHandle) ::CloseHandle(toHandle(pidfd_));
}

Status Process::write(std::span<const uint8_t> data) {
  MutexLock lock(inMu_);
  if (inFd_ == kNoHandle) return Error("write to a closed standard input");
  return writeAll(toHandle(inFd_), data);
}

Status Process::sendDevtools(std::span<const uint8_t> data) {
  if (!toDevtools_.valid()) return Error("no DevTools pipe");
  return writeAll(toHandle(toDevtools_.get()), data);
}

// An anonymous pipe has no overlapped reads to wait on beside the token: a
// look at what is waiting every 10 ms.
Result<size_t> Process::receiveDevtools(std::span<uint8_t> buf, const Context& ctx) {
  if (!fromDevtools_.valid()) return Error("no DevTools pipe");
  const HANDLE h = toHandle(fromDevtools_.get());
  for (;;) {
    if (ctx.done()) return ctx.error();
    DWORD avail = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return size_t{0};
      return win32Error("read the DevTools pipe", code);
    }
    if (avail == 0) {
      ::Sleep(10);
      continue;
    }
    DWORD n = 0;
    if (!::ReadFile(h, buf.data(), std::min<DWORD>(avail, static_cast<DWORD>(buf.size())), &n, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return size_t{0};
      return win32Error("read the DevTools pipe", code);
    }
    return static_cast<size_t>(n);
  }
}

void Process::closeStdin() {
  MutexLock lock(inMu_);
  if (inFd_ != kNoHandle) ::CloseHandle(toHandle(inFd_));
  inFd_ = kNoHandle;
}

void Process::kill() {
  MutexLock lock(mu_);
  if (exited_ || killed_) return;
  killed_ = true;
  // The handle stays ours until the destructor, so it can't name another
  // process that got the same id.
  ::TerminateProcess(toHandle(pidfd_), kKilledExitCode);
}

Result<int64_t> startDetached(const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return Error("start: no program");
  const std::string what = fmt::format("fork/exec {}", argv[0]);
  const auto program = existing(wideFromUtf8(argv[0]));
  if (!program) return notFound(what);

  // Our standard streams, through inheritable copies: the originals may not
  // be inheritable, and the handle list takes only inheritable ones.
  std::vector<HANDLE> copies;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  HANDLE* slots[] = {&si.StartupInfo.hStdInput, &si.StartupInfo.hStdOutput, &si.StartupInfo.hStdError};
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    const HANDLE ours = ::GetStdHandle(which[i]);
    HANDLE copy = nullptr;
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      copies.push_back(copy);
      *slots[i] = copy;
    }
  }
  auto closeCopies = [&] {
    for (HANDLE h : copies) ::CloseHandle(h);
  };
  HandleList handles(copies);
  if (handles.get() == nullptr) {
    const Error e = lastError(what);
    closeCopies();
    return e;
  }
  si.lpAttributeList = handles.get();
  std::wstring envBlock = environmentBlock(env);
  std::wstring cmd = commandLine(argv);
  // A process group of its own, so our console's Ctrl-C is ours alone, and
  // out of any job we run in, so that job's end is not its end. A job that
  // allows no breakaway refuses the flag: the program then stays in it. It
  // shares our console; without one (started from OBS, say) it gets none,
  // where Windows would open a console window for it.
  const DWORD console = ::GetConsoleWindow() == nullptr ? CREATE_NO_WINDOW : 0;
  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD extra) {
    return ::CreateProcessW(
        program->c_str(), cmd.data(), nullptr, nullptr, handles.inherits(),
        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | console | extra,
        envBlock.data(), nullptr, &si.StartupInfo, &pi);
  };
  bool ok = create(CREATE_BREAKAWAY_FROM_JOB);
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) ok = create(0);
  const DWORD code = ::GetLastError();
  closeCopies();
  if (!ok) return startError(what, code);
  ::CloseHandle(pi.hThread);
  MutexLock lock(detachedMu);
  detached[pi.dwProcessId] = pi.hProcess;
  return static_cast<int64_t>(pi.dwProcessId);
}

std::string waitDetached(int64_t pid) {
  HANDLE h = nullptr;
  {
    MutexLock lock(detachedMu);
    if (auto it = detached.find(pid); it != detached.end()) {
      h = it->second;
      detached.erase(it);
    }
  }
  if (h == nullptr) {
    h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return lastError("wait").message();
  }
  ::WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  const bool ok = ::GetExitCodeProcess(h, &code);
  const std::string text = ok ? describeExit(code, false) : lastError("wait").message();
  ::CloseHandle(h);
  return text;
}

// Nothing to close: a child of ours gets only the handles its start listed,
// and what a library opened is not inheritable unless it asked.
void closeInheritedDescriptors() {}

}  // namespace lagwell::platform
