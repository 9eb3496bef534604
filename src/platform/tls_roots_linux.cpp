#include "platform/tls_roots.h"

#include <openssl/x509.h>

namespace lagwell::platform {

bool addSystemRoots(X509_STORE* store) { return X509_STORE_set_default_paths(store) == 1; }

}  // namespace lagwell::platform
