#include "platform/tls_roots.h"

#include <openssl/x509.h>

// After OpenSSL's headers: wincrypt.h names some of OpenSSL's types as macros.
#include "platform/win32.h"

#include <wincrypt.h>

namespace lagwell::platform {

// OpenSSL's default places are folders of its build that a Windows system
// doesn't have: the roots are in the certificate store, which Windows keeps
// up to date.
bool addSystemRoots(X509_STORE* store) {
  bool any = X509_STORE_set_default_paths(store) == 1;
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return any;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) continue;
    any = X509_STORE_add_cert(store, cert) == 1 || any;
    X509_free(cert);
  }
  ::CertCloseStore(roots, 0);
  return any;
}

}  // namespace lagwell::platform
