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
    int posix_spawn_file_actions_init(void *file_actions);
    int posix_spawn_file_actions_addclose(void *file_actions, int fd);
    int posix_spawn_file_actions_destroy(void *file_actions);
    typedef struct DIR DIR;
    struct lagwell_dirent { uint64_t d_ino; int64_t d_off; unsigned short d_reclen; unsigned char d_type; char d_name[256]; };
    DIR *opendir(const char *name);
    struct lagwell_dirent *readdir(DIR *dir);
    int dirfd(DIR *dir);
    int closedir(DIR *dir);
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

-- OBS's open descriptors above standard error, its RTMP connection among
-- them: a child must not hold them, or OBS's stream outlives OBS.
local function open_descriptors()
  local fds = {}
  local dir = ffi.C.opendir("/proc/self/fd")
  if dir == nil then return fds end
  local own = ffi.C.dirfd(dir)
  while true do
    local e = ffi.C.readdir(dir)
    if e == nil then break end
    local fd = tonumber(ffi.string(e.d_name))
    if fd and fd > 2 and fd ~= own then fds[#fds + 1] = fd end
  end
  ffi.C.closedir(dir)
  return fds
end

-- Starts the executable without a shell and without waiting for it; it gets
-- OBS's standard input, output and error and nothing else.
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
    -- Room for the C library's file actions (glibc's take 80 bytes).
    local actions = ffi.new("uint64_t[32]")
    if ffi.C.posix_spawn_file_actions_init(actions) == 0 then
      for _, fd in ipairs(open_descriptors()) do ffi.C.posix_spawn_file_actions_addclose(actions, fd) end
      local started = ffi.C.posix_spawn(pid, path, actions, nil, argv, ffi.C.environ) == 0
      ffi.C.posix_spawn_file_actions_destroy(actions)
      if started then
        if next(children) == nil then obs.timer_add(reap, 1000) end
        children[pid[0]] = true
        return
      end
    end
  end
  obs.script_log(obs.LOG_WARNING, "Lagwell: couldn't run " .. line .. " (start or close Lagwell from its own window)")
end
