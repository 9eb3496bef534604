// The certificate authorities this system trusts, for OpenSSL's checks of
// the servers Lagwell connects to.
#pragma once

#include <openssl/x509.h>

#include "base/error.h"

namespace lagwell::platform {

// Adds them to store: OpenSSL's default places everywhere (which
// SSL_CERT_FILE and SSL_CERT_DIR override), and on Windows the system's
// "ROOT" store, where Windows keeps them and OpenSSL doesn't look.
Status addTrustedRoots(X509_STORE* store);

}  // namespace lagwell::platform
