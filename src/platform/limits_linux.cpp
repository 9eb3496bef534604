#include <sys/resource.h>

#include "platform/limits.h"

namespace lagwell::platform {

Result<OpenFileLimit> raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::errnoError("getrlimit");
  OpenFileLimit out{lim.rlim_cur, lim.rlim_cur};
  if (lim.rlim_cur == lim.rlim_max) return out;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Error::errnoError("setrlimit");
  out.now = raised.rlim_cur;
  return out;
}

}  // namespace lagwell::platform
