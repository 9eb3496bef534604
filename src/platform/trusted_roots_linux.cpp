#include <openssl/err.h>

#include "platform/trusted_roots.h"

namespace lagwell::platform {

Status addTrustedRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Error(std::string("loading trusted roots: ") + text);
  }
  return {};
}

}  // namespace lagwell::platform
