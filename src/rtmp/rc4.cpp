#include "rtmp/rc4.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>

namespace lagwell::rtmp {
namespace {

// RC4 lives in OpenSSL's legacy provider; it is loaded into a library context
// of our own so that the process's default algorithms stay as they are.
OSSL_LIB_CTX* legacyContext() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      OSSL_PROVIDER_load(c, "legacy");
      OSSL_PROVIDER_load(c, "default");
    }
    return c;
  }();
  return ctx;
}

}  // namespace

Result<std::unique_ptr<Rc4>> Rc4::create(std::span<const uint8_t> key) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(legacyContext(), "RC4", nullptr);
  if (cipher == nullptr) return Error("rc4: cipher not available (OpenSSL legacy provider missing)");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
            EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr) == 1;
  EVP_CIPHER_free(cipher);
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return Error("rc4: cannot set the key");
  }
  auto rc4 = std::make_unique<Rc4>(Private{}, ctx);
  std::array<uint8_t, 1536> skip{};
  rc4->apply(skip, skip.data());
  return rc4;
}

Rc4::~Rc4() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void Rc4::apply(std::span<const uint8_t> in, uint8_t* out) {
  int outLen = 0;
  EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), out, &outLen, in.data(), static_cast<int>(in.size()));
}

}  // namespace lagwell::rtmp
