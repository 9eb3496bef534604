// Runs a program and stays until everything it started has ended, as the
// reaper of its orphans: a browser's renderers outlive the processes that
// started them, and without a reaper waiting for them their processor time
// never reaches whoever ran the browser. Exits as the program did.
//
// Usage: bench_reaper PROGRAM [ARGUMENT...]
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench_reaper PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("bench_reaper: prctl");
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("bench_reaper: fork");
    return 2;
  }
  if (child == 0) {
    ::execvp(argv[1], argv + 1);
    std::perror("bench_reaper: exec");
    _exit(127);
  }
  int code = 1;
  for (;;) {
    int status = 0;
    const pid_t ended = ::wait(&status);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break;  // nothing left
    }
    if (ended == child) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return code;
}
