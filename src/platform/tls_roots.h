// The certificate authorities the system trusts, for OpenSSL's check of a
// server: what OpenSSL is pointed at (SSL_CERT_FILE, SSL_CERT_DIR, its own
// folder) and, where the system keeps its roots apart (Windows' certificate
// store), those too.
#pragma once

#include <openssl/types.h>

namespace lagwell::platform {

// Adds them to store; false when none could be.
bool addSystemRoots(X509_STORE* store);

}  // namespace lagwell::platform
