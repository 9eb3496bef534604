#include "rtmp/handshake.h"
#include "rtmp/handshake_digest.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <future>

#include "rtmp/bytecounter.h"
#include "rtmp/loopback.h"
#include "rtmp/memory_io.h"
#include "rtmp/rc4.h"

namespace lagwell::rtmp {
namespace {

using testing::bytesOf;
using testing::MemoryReader;
using testing::MemoryWriter;

TEST(Handshake, PlainBothWays) {
  auto [a, b] = testing::loopbackPair();
  CountingReadWriter server(*a, *a);
  auto keys = std::async(std::launch::async, [&] { return doServer(server.reader, server.writer, false); });
  CountingReadWriter client(*b, *b);
  auto st = doClient(client.reader, client.writer, false, false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto k = keys.get();
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_TRUE(k->keyIn.empty() && k->keyOut.empty());
  EXPECT_EQ(server.reader.count(), 1 + 2 * 1536u);
  EXPECT_EQ(server.writer.count(), 1 + 2 * 1536u);
}

// librtmp (OBS) compares S2 with its C1 whole, time fields included, and
// logs "client signature does not match!" otherwise.
TEST(Handshake, PlainServerEchoesC1WholeAsS2) {
  std::vector<uint8_t> in(1 + 2 * 1536);
  in[0] = 3;
  for (size_t i = 1; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
  MemoryReader r(in);
  MemoryWriter w;
  ASSERT_TRUE(doServer(r, w, false).ok());
  ASSERT_EQ(w.data.size(), 1 + 2 * 1536u);
  EXPECT_TRUE(std::equal(w.data.begin() + 1 + 1536, w.data.end(), in.begin() + 1, in.begin() + 1 + 1536));
}

TEST(Handshake, VersionErrors) {
  {
    MemoryReader in(bytesOf({5}));
    MemoryWriter out;
    auto r = doServer(in, out, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid rtmp version (5)");
  }
  for (auto [version, want] :
       {std::pair{6, "server replied with unexpected version 6"}, std::pair{9, "invalid rtmp version (9)"}}) {
    MemoryReader in(bytesOf({version}));
    MemoryWriter out;
    auto st = doClient(in, out, false, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), want);
  }
}

// A client of the encrypted handshake, written from the published algorithm,
// checks every digest the server makes and derives the same RC4 keys.
struct EncryptedClient {
  BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  std::array<uint8_t, 1536> c1{};
  std::array<uint8_t, 128> pub{};
  size_t digestPos = 0;

  ~EncryptedClient() {
    BN_free(p);
    BN_free(x);
    BN_free(y);
    BN_CTX_free(ctx);
  }

  void makeC1(int scheme, bool spoilDigest) {
    RAND_bytes(c1.data(), static_cast<int>(c1.size()));
    std::memcpy(c1.data(), "\0\0\0\0\x09\x00\x7c\x02", 8);
    BN_rand(x, 1024, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    BN_mod_exp(y, g, x, p, ctx);
    BN_free(g);
    BN_bn2binpad(y, pub.data(), 128);
    std::memcpy(c1.data() + handshakePublicKeyPos(c1, scheme), pub.data(), 128);
    digestPos = handshakeDigestPos(c1, scheme);
    auto d = handshakeC1S1Digest(c1, digestPos, kClientFirstStageKey);
    if (spoilDigest) d[0] ^= 1;
    std::memcpy(c1.data() + digestPos, d.data(), 32);
  }
};

TEST(Handshake, EncryptedServerSide) {
  for (int scheme : {0, 1}) {
    auto [a, b] = testing::loopbackPair();
    CountingReadWriter server(*a, *a);
    auto keys = std::async(std::launch::async, [&] { return doServer(server.reader, server.writer, false); });

    EncryptedClient c;
    c.makeC1(scheme, false);
    uint8_t c0 = 6;
    ASSERT_TRUE(b->write(std::span(&c0, 1)).ok());
    ASSERT_TRUE(b->write(c.c1).ok());
    std::array<uint8_t, 1 + 1536 + 1536> reply{};
    ASSERT_TRUE(readFull(*b, reply).ok());
    ASSERT_EQ(reply[0], 6);
    std::span<const uint8_t> s1(reply.data() + 1, 1536);
    std::span<const uint8_t> s2(reply.data() + 1537, 1536);
    EXPECT_EQ(std::vector<uint8_t>(s1.begin() + 4, s1.begin() + 8), bytesOf({3, 5, 1, 1}));

    // S1 carries a valid digest under one of the schemes, and its key there.
    int s1Scheme = -1;
    for (int s : {0, 1}) {
      auto want = handshakeC1S1Digest(s1, handshakeDigestPos(s1, s), kServerFirstStageKey);
      if (std::memcmp(want.data(), s1.data() + handshakeDigestPos(s1, s), 32) == 0) s1Scheme = s;
    }
    ASSERT_GE(s1Scheme, 0) << "S1 digest does not validate";
    auto s1Digest = s1.subspan(handshakeDigestPos(s1, s1Scheme), 32);
    auto s2Want = handshakeC2S2Digest(s2, handshakeSecondStageKey(kServerFirstStageKey),
                                      std::span(c.c1).subspan(c.digestPos, 32));
    EXPECT_EQ(std::memcmp(s2Want.data(), s2.data() + 1504, 32), 0) << "S2 digest does not validate";

    std::array<uint8_t, 1536> c2{};
    RAND_bytes(c2.data(), 1536);
    auto c2Digest = handshakeC2S2Digest(c2, handshakeSecondStageKey(kClientFirstStageKey), s1Digest);
    std::memcpy(c2.data() + 1504, c2Digest.data(), 32);
    ASSERT_TRUE(b->write(c2).ok());

    auto k = keys.get();
    ASSERT_TRUE(k.ok()) << k.error().message();
    ASSERT_EQ(k->keyIn.size(), 16u);
    ASSERT_EQ(k->keyOut.size(), 16u);

    // The client derives the same keys from the server's public value.
    const uint8_t* serverPub = s1.data() + handshakePublicKeyPos(s1, s1Scheme);
    BIGNUM* sy = BN_bin2bn(serverPub, 128, nullptr);
    BIGNUM* shared = BN_new();
    BN_mod_exp(shared, sy, c.x, c.p, c.ctx);
    std::array<uint8_t, 128> secret{};
    BN_bn2binpad(shared, secret.data(), 128);
    BN_free(sy);
    BN_free(shared);
    uint8_t h[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), 128, serverPub, 128, h, &len);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 16), k->keyIn);
    HMAC(EVP_sha256(), secret.data(), 128, c.pub.data(), 128, h, &len);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 16), k->keyOut);
  }
}

TEST(Handshake, EncryptedRefusals) {
  EncryptedClient c;
  c.makeC1(0, true);
  std::vector<uint8_t> in = {6};
  in.insert(in.end(), c.c1.begin(), c.c1.end());
  MemoryReader r(in);
  MemoryWriter w;
  auto got = doServer(r, w, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "unable to validate C1/S1 digest");

  // A valid digest over a public key of 1 is refused by the key check.
  std::array<uint8_t, 1536> c1{};
  RAND_bytes(c1.data(), 1536);
  size_t keyPos = handshakePublicKeyPos(c1, 0);
  std::memset(c1.data() + keyPos, 0, 128);
  c1[keyPos + 127] = 1;
  size_t dPos = handshakeDigestPos(c1, 0);
  auto d = handshakeC1S1Digest(c1, dPos, kClientFirstStageKey);
  std::memcpy(c1.data() + dPos, d.data(), 32);
  std::vector<uint8_t> in2 = {6};
  in2.insert(in2.end(), c1.begin(), c1.end());
  MemoryReader r2(in2);
  MemoryWriter w2;
  auto got2 = doServer(r2, w2, false);
  ASSERT_FALSE(got2.ok());
  EXPECT_EQ(got2.error().message(), "key is < 2");
}

TEST(Rc4, BothSidesOfAKeyAgree) {
  // Both sides of a connection with the same key see each other's bytes.
  auto enc = Rc4::create(bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  auto dec = Rc4::create(bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  ASSERT_TRUE(enc.ok() && dec.ok()) << (enc.ok() ? dec.error().message() : enc.error().message());
  std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  std::vector<uint8_t> cipher(5), plain(5);
  (*enc)->apply(text, cipher.data());
  EXPECT_NE(cipher, text);
  (*dec)->apply(cipher, plain.data());
  EXPECT_EQ(plain, text);
}

// Peers decipher with the standard cipher: the keystream after the 1536
// bytes skipped is RC4's for the key (as OpenSSL's RC4 gives it).
TEST(Rc4, KeystreamIsRc4sAfterTheSkip) {
  auto rc4 = Rc4::create(bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  ASSERT_TRUE(rc4.ok()) << rc4.error().message();
  std::vector<uint8_t> zeros(16), stream(16);
  (*rc4)->apply(zeros, stream.data());
  EXPECT_EQ(stream,
            bytesOf({0xff, 0xa0, 0xb5, 0x14, 0x64, 0x7e, 0xc0, 0x4f, 0x63, 0x06, 0xb8, 0x92, 0xae, 0x66, 0x11, 0x81}));
  EXPECT_FALSE(Rc4::create({}).ok());
}

}  // namespace
}  // namespace lagwell::rtmp
