-- Starts Lagwell with OBS and closes it when OBS closes.
-- Written by Lagwell at every start; edits are overwritten.
local obs = obslua
local exe = [==[{{EXE}}]==]

local ok, ffi = pcall(require, "ffi")
if ok then
  ok = pcall(ffi.cdef, [[
    typedef struct {
      uint32_t cb; void *lpReserved; void *lpDesktop; void *lpTitle;
      uint32_t dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
      uint16_t wShowWindow, cbReserved2; void *lpReserved2; void *hStdInput, *hStdOutput, *hStdError;
    } lagwell_startupinfo;
    typedef struct { void *hProcess, *hThread; uint32_t dwProcessId, dwThreadId; } lagwell_process_information;
    int MultiByteToWideChar(unsigned int codePage, uint32_t flags, const char *text, int bytes, uint16_t *wide, int chars);
    void *OpenMutexW(uint32_t access, int inherit, const uint16_t *name);
    int CloseHandle(void *handle);
    int CreateProcessW(const uint16_t *application, uint16_t *commandLine, void *processAttributes,
                       void *threadAttributes, int inheritHandles, uint32_t flags, void *environment,
                       const uint16_t *currentDirectory, lagwell_startupinfo *startup,
                       lagwell_process_information *process);
  ]])
end

local CP_UTF8, SYNCHRONIZE = 65001, 0x00100000
-- No console window, and a Ctrl+C in OBS's console never reaches Lagwell.
local CREATE_NEW_PROCESS_GROUP, CREATE_NO_WINDOW = 0x00000200, 0x08000000

-- Windows takes text as UTF-16; the script's text is UTF-8.
local function wide(text)
  local n = ffi.C.MultiByteToWideChar(CP_UTF8, 0, text, #text + 1, nil, 0)
  if n == 0 then return nil end
  local w = ffi.new("uint16_t[?]", n)
  if ffi.C.MultiByteToWideChar(CP_UTF8, 0, text, #text + 1, w, n) == 0 then return nil end
  return w
end

-- Lagwell holds this mutex while it runs. A look, not a wait: OBS never
-- freezes on it.
local function running()
  if not ok then return false end
  local h = ffi.C.OpenMutexW(SYNCHRONIZE, 0, wide("Local\\Lagwell"))
  if h == nil then return false end
  ffi.C.CloseHandle(h)
  return true
end

-- Starts the executable without a shell and without waiting for it. It gets
-- none of OBS's handles (OBS's RTMP connection to Lagwell among them, which
-- would outlive OBS), and its own folder as its current one rather than
-- OBS's, which it would keep from being removed.
local function start(arg)
  local line = '"' .. exe .. '"' .. (arg and (" " .. arg) or "")
  if ok then
    local application, command, folder = wide(exe), wide(line), wide(exe:match("^(.*)[\\/]") or ".")
    local startup = ffi.new("lagwell_startupinfo")
    startup.cb = ffi.sizeof(startup)
    local process = ffi.new("lagwell_process_information")
    if application and command and folder and ffi.C.CreateProcessW(application, command, nil, nil, 0,
        CREATE_NO_WINDOW + CREATE_NEW_PROCESS_GROUP, nil, folder, startup, process) ~= 0 then
      ffi.C.CloseHandle(process.hThread)
      ffi.C.CloseHandle(process.hProcess)
      return
    end
  end
  obs.script_log(obs.LOG_WARNING, "Lagwell: couldn't run " .. line .. " (start or close Lagwell from its own window)")
end
