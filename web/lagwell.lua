-- Starts Lagwell with OBS and closes it when OBS closes.
-- Written by Lagwell at every start; edits are overwritten.
local obs = obslua
local exe = [==[{{EXE}}]==]

-- Lagwell holds an exclusive lock on this file while it runs.
local lock_path = script_path() .. "lagwell.lock"

local ok, ffi = pcall(require, "ffi")
if ok then
  ok = pcall(ffi.cdef, [[
    typedef int pid_t;
    int open(const char *path, int flags, ...);
    int close(int fd);
    int flock(int fd, int operation);
    int posix_spawn(pid_t *pid, const char *path, const void *file_actions, const void *attrp,
                    char *const argv[], char *const envp[]);
    pid_t waitpid(pid_t pid, int *status, int options);
    extern char **environ;
  ]])
end

local O_RDONLY, O_CLOEXEC, LOCK_EX, LOCK_NB, WNOHANG = 0, 0x80000, 2, 4, 1
local children = {}

-- A look, not a wait: OBS never freezes on it.
local function running()
  if not ok then return false end
  local fd = ffi.C.open(lock_path, O_RDONLY + O_CLOEXEC)
  if fd < 0 then return false end
  local busy = ffi.C.flock(fd, LOCK_EX + LOCK_NB) ~= 0
  ffi.C.close(fd) -- closing drops the lock when it was ours
  return busy
end

-- Finished children are collected now and then, so none is left a zombie.
local function reap()
  for pid in pairs(children) do
    if ffi.C.waitpid(pid, nil, WNOHANG) ~= 0 then children[pid] = nil end
  end
  if next(children) == nil then obs.timer_remove(reap) end
end

-- Starts the executable without a shell and without waiting for it.
local function start(arg)
  local line = '"' .. exe .. '"' .. (arg and (" " .. arg) or "")
  if ok then
    local argv = ffi.new("char *[3]")
    local path = ffi.new("char[?]", #exe + 1, exe)
    argv[0] = path
    local a = arg and ffi.new("char[?]", #arg + 1, arg) or nil
    argv[1] = a
    argv[2] = nil
    local pid = ffi.new("pid_t[1]")
    if ffi.C.posix_spawn(pid, path, nil, nil, argv, ffi.C.environ) == 0 then
      if next(children) == nil then obs.timer_add(reap, 1000) end
      children[pid[0]] = true
      return
    end
  end
  obs.script_log(obs.LOG_WARNING, "Lagwell: couldn't run " .. line .. " (start or close Lagwell from its own window)")
end

function script_description()
  return "<b>Lagwell</b><br>Starts Lagwell with OBS and closes it when OBS closes."
end

function script_properties()
  local props = obs.obs_properties_create()
  obs.obs_properties_add_button(props, "start_now", "Open Lagwell (starts it if it isn't running)", function()
    start(nil)
    return false
  end)
  obs.obs_properties_add_button(props, "close_now", "Close Lagwell (not while streaming)", function()
    if running() then start("lagwell:close") end
    return false
  end)
  return props
end

function script_load(settings)
  if not running() then start("lagwell:obs") end
  obs.obs_frontend_add_event_callback(function(event)
    -- A stream still playing out its delay is not cut: lagwell:quit waits for it.
    if event == obs.OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN and running() then start("lagwell:quit") end
  end)
end
