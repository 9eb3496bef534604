/*
 * Closes any descriptor with close(2), which leaves a failure's reason in errno.
 */
#include <unistd.h>

#include "platform/fd.h"

namespace lagwell::platform {

int closeHandle(NativeHandle h, HandleKind /*kind*/) { return ::close(static_cast<int>(h)); }

}  // namespace lagwell::platform
