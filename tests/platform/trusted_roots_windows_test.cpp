#include "platform/trusted_roots.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace lagwell::platform {
namespace {

// OpenSSL's own places hold nothing on Windows: the roots must come from the
// system's store, or no RTMPS server's certificate would check.
TEST(TrustedRoots, ComeFromTheSystemsStore) {
  testing::TempDir dir;
  testing::ScopedEnv none("SSL_CERT_FILE", (dir / "none.pem").string());
  X509_STORE* store = X509_STORE_new();
  ASSERT_NE(store, nullptr);
  const Status st = addTrustedRoots(store);
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
  X509_STORE_free(store);
}

}  // namespace
}  // namespace lagwell::platform
