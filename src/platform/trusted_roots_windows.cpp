// <windows.h> (through win32_windows.h) and <wincrypt.h> before OpenSSL's headers,
// which then take back the names wincrypt.h gives macros (X509_NAME).
#include "platform/win32_windows.h"

#include <wincrypt.h>

#include <openssl/err.h>

#include "platform/trusted_roots.h"

namespace lagwell::platform {

Status addTrustedRoots(X509_STORE* store) {
  // The default places hold nothing on most machines, but a file named by
  // SSL_CERT_FILE is taken as on Linux.
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
  const HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return lastError("open the system's trusted roots");
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(system, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(system, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) continue;
    // A certificate the store has already (from the default places) is fine.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  ::CertCloseStore(system, 0);
  return {};
}

}  // namespace lagwell::platform
