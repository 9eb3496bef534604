/*
 * Runs the RTMP opening handshake for either side, before any chunk is sent. Each side sends a
 * version byte and two packets of 1536 bytes, the second of which answers the peer's first. The
 * server lets the client's version byte choose: 3 gives the plain exchange, and 6 gives one with
 * HMAC digests and a Diffie-Hellman key agreement, which returns a key for each direction. The
 * client speaks the plain form only. Reads and writes block, so their order must fit what the peer
 * is waiting for.
 */
#include "rtmp/handshake.h"
#include "rtmp/handshake_digest.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace lagwell::rtmp {
namespace {

constexpr uint8_t kPlainVersion = 3;
constexpr uint8_t kEncryptedVersion = 6;
constexpr uint32_t kEncryptedPeerVersion = 0x03050101;
// The digest fills the last 32 bytes of C2 and S2, unlike in C1 and S1, where its place varies.
constexpr size_t kC2S2DigestPos = kHandshakePacketSize - kHandshakeDigestSize;  // 1504

using Packet = std::array<uint8_t, kHandshakePacketSize>;

Status randomFill(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error("random source failed");
  return okStatus();
}

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Hashes a and b as one run of bytes, which lets a caller leave out a gap between them.
std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> a,
                                   std::span<const uint8_t> b = {}) {
  std::vector<uint8_t> data(a.begin(), a.end());
  data.insert(data.end(), b.begin(), b.end());
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Status writeAll(ByteWriter& w, std::span<const uint8_t> bytes) {
  if (auto err = w.write(bytes).error) return *err;
  return {};
}
Status readAll(ByteReader& r, std::span<uint8_t> bytes) {
  if (auto err = readFull(r, bytes).error) return *err;
  return {};
}

struct BnDeleter {
  // Wipes the number before freeing it, because the private exponent and the shared secret are
  // held this way.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Given a null pointer, OpenSSL allocates a new number, which the returned Bn owns.
Bn modpPrime() { return Bn(BN_get_rfc2409_prime_1024(nullptr)); }

// Checks a peer's public value y of the Diffie-Hellman exchange.
Status checkPublicKey(const BIGNUM* y, const BIGNUM* p, BN_CTX* ctx) {
  Bn two(BN_new());
  BN_set_word(two.get(), 2);
  if (BN_cmp(y, two.get()) < 0) return Error("key is < 2");
  if (BN_cmp(y, p) >= 0) return Error("key is >= p");
  // With q = (p - 1) / 2, only members of the subgroup that the generator 2 spans give 1. In small
  // numbers, p = 23 has q = 11: 2^11 mod 23 is 1 and passes, while 5 and 22 both give 22 and are
  // refused. This also keeps out p - 1, which the range check lets through.
  Bn q(BN_dup(p));
  BN_sub_word(q.get(), 1);
  BN_rshift1(q.get(), q.get());
  Bn r(BN_new());
  BN_mod_exp(r.get(), y, q.get(), p, ctx);
  if (!BN_is_one(r.get())) return Error("y^q mod p is != 1");
  return {};
}

// Expects the version byte to have been read already. S0, S1 and S2 all go out before C2 is read,
// since C2 depends on the digest in S1.
Result<HandshakeKeys> serverEncrypted(ByteReader& r, ByteWriter& w) {
  Packet c1{};
  if (auto st = readAll(r, c1); !st) return st.error();

  int scheme = -1;
  size_t c1DigestPos = 0;
  // Nothing in C1 says which of the two layouts it uses, so both are tried, and the one whose
  // digest matches also tells where the client's public key lies.
  for (int s : {0, 1}) {
    size_t pos = handshakeDigestPos(c1, s);
    auto want = handshakeC1S1Digest(c1, pos, kClientFirstStageKey);
    if (CRYPTO_memcmp(want.data(), c1.data() + pos, kHandshakeDigestSize) == 0) {
      scheme = s;
      c1DigestPos = pos;
      break;
    }
  }
  if (scheme < 0) return Error("unable to validate C1/S1 digest");

  std::unique_ptr<BN_CTX, BnCtxDeleter> bnCtx(BN_CTX_new());
  Bn p = modpPrime();
  // Points into c1, which must stay unchanged until the keys are derived at the end.
  const uint8_t* clientKey = c1.data() + handshakePublicKeyPos(c1, scheme);
  Bn clientY(BN_bin2bn(clientKey, kHandshakePublicKeySize, nullptr));
  if (auto st = checkPublicKey(clientY.get(), p.get(), bnCtx.get()); !st) return st.error();

  std::array<uint8_t, 128> priv{};
  if (auto st = randomFill(priv); !st) return st.error();
  Bn x(BN_bin2bn(priv.data(), priv.size(), nullptr));
  OPENSSL_cleanse(priv.data(), priv.size());
  Bn g(BN_new());
  BN_set_word(g.get(), 2);
  Bn serverY(BN_new());
  BN_mod_exp(serverY.get(), g.get(), x.get(), p.get(), bnCtx.get());
  std::array<uint8_t, kHandshakePublicKeySize> serverKey{};
  // Padded to the full width: a value with leading zero bytes would otherwise come out shorter and
  // shift the key.
  BN_bn2binpad(serverY.get(), serverKey.data(), serverKey.size());

  const uint8_t s0 = kEncryptedVersion;
  if (auto st = writeAll(w, std::span(&s0, 1)); !st) return st.error();

  Packet s1{};
  if (auto st = randomFill(std::span(s1).subspan(8)); !st) return st.error();
  putU32(s1.data(), 0);
  putU32(s1.data() + 4, kEncryptedPeerVersion);
  uint8_t pick = 0;
  if (auto st = randomFill(std::span(&pick, 1)); !st) return st.error();
  int s1Scheme = pick != 0 ? 1 : 0;
  // The key goes in before the digest is computed, because the digest covers it. It doesn't touch
  // the bytes that the digest position is computed from.
  std::memcpy(s1.data() + handshakePublicKeyPos(s1, s1Scheme), serverKey.data(), serverKey.size());
  size_t s1DigestPos = handshakeDigestPos(s1, s1Scheme);
  auto s1Digest = handshakeC1S1Digest(s1, s1DigestPos, kServerFirstStageKey);
  std::memcpy(s1.data() + s1DigestPos, s1Digest.data(), s1Digest.size());
  if (auto st = writeAll(w, s1); !st) return st.error();

  Packet s2{};
  if (auto st = randomFill(std::span(s2).subspan(8)); !st) return st.error();
  putU32(s2.data(), 0);
  putU32(s2.data() + 4, kEncryptedPeerVersion);
  // Keyed with the digest from C1, so S2 answers this client's packet and no other. C2 is checked
  // below in the same way against the digest of S1.
  auto s2Digest = handshakeC2S2Digest(s2, handshakeSecondStageKey(kServerFirstStageKey),
                                      std::span(c1).subspan(c1DigestPos, kHandshakeDigestSize));
  std::memcpy(s2.data() + kC2S2DigestPos, s2Digest.data(), s2Digest.size());
  if (auto st = writeAll(w, s2); !st) return st.error();

  Packet c2{};
  if (auto st = readAll(r, c2); !st) return st.error();
  auto c2Want = handshakeC2S2Digest(c2, handshakeSecondStageKey(kClientFirstStageKey), s1Digest);
  if (CRYPTO_memcmp(c2Want.data(), c2.data() + kC2S2DigestPos, kHandshakeDigestSize) != 0) {
    return Error("unable to validate C2/S2 digest");
  }

  Bn shared(BN_new());
  // The client reaches the same number from the server's public value and its own private one.
  BN_mod_exp(shared.get(), clientY.get(), x.get(), p.get(), bnCtx.get());
  std::array<uint8_t, 128> secret{};
  BN_bn2binpad(shared.get(), secret.data(), secret.size());
  // The same secret gives two keys because the hashed input differs: the server's public key for
  // incoming data, the client's for outgoing. Only the first 16 of the 32 bytes of each are used.
  auto in = hmacSha256(secret, serverKey);
  auto out = hmacSha256(secret, std::span(clientKey, kHandshakePublicKeySize));
  OPENSSL_cleanse(secret.data(), secret.size());
  HandshakeKeys keys;
  keys.keyIn.assign(in.begin(), in.begin() + 16);
  keys.keyOut.assign(out.begin(), out.begin() + 16);
  return keys;
}

}  // namespace

// The sum of four bytes in the packet selects the place. In scheme 0, bytes 1, 2, 3 and 4 give 12
// + 10 = 22, and four of 255 give 12 + 1020 % 728 = 304. The latest start is 739, so the 32 bytes
// end before offset 772, where the other half begins.
size_t handshakeDigestPos(std::span<const uint8_t> b, int scheme) {
  if (scheme == 0) return 12 + (size_t{b[8]} + b[9] + b[10] + b[11]) % 728;
  return 776 + (size_t{b[772]} + b[773] + b[774] + b[775]) % 728;
}

// Uses the opposite half from the digest of the same scheme, so both functions must be called with
// the same scheme. In scheme 1, four bytes of 255 give 8 + 1020 % 632 = 396.
size_t handshakePublicKeyPos(std::span<const uint8_t> b, int scheme) {
  if (scheme == 0) return 772 + (size_t{b[1532]} + b[1533] + b[1534] + b[1535]) % 632;
  return 8 + (size_t{b[768]} + b[769] + b[770] + b[771]) % 632;
}

std::array<uint8_t, 32> handshakeC1S1Digest(std::span<const uint8_t> packet, size_t digestPos,
                                            std::span<const uint8_t> key) {
  // The digest can't cover itself, so its 32 bytes are skipped and the parts on either side are
  // hashed as one.
  return hmacSha256(key, packet.subspan(0, digestPos), packet.subspan(digestPos + kHandshakeDigestSize));
}

std::array<uint8_t, 32> handshakeC2S2Digest(std::span<const uint8_t> packet, std::span<const uint8_t> secondStageKey,
                                            std::span<const uint8_t> previousDigest) {
  // The peer's earlier digest is mixed into a one-time key first, which ties this packet to that
  // exchange.
  auto key = hmacSha256(secondStageKey, previousDigest);
  return hmacSha256(key, packet.subspan(0, kC2S2DigestPos));
}

std::vector<uint8_t> handshakeSecondStageKey(std::span<const uint8_t> firstStageKey) {
  std::vector<uint8_t> key(firstStageKey.begin(), firstStageKey.end());
  key.insert(key.end(), kSecondStageBlock.begin(), kSecondStageBlock.end());
  return key;
}

Result<HandshakeKeys> doServer(ByteReader& r, ByteWriter& w, bool strict) {
  uint8_t c0 = 0;
  if (auto st = readAll(r, std::span(&c0, 1)); !st) return st.error();
  if (c0 == kEncryptedVersion) return serverEncrypted(r, w);
  if (c0 != kPlainVersion) return errorf("invalid rtmp version ({})", c0);

  Packet c1{};
  if (auto st = readAll(r, c1); !st) return st.error();
  const uint8_t s0 = kPlainVersion;
  if (auto st = writeAll(w, std::span(&s0, 1)); !st) return st.error();
  Packet s1{};
  // The first 8 bytes, the time fields, stay zero.
  if (auto st = randomFill(std::span(s1).subspan(8)); !st) return st.error();
  if (auto st = writeAll(w, s1); !st) return st.error();
  // C1 echoed whole, its time fields too: librtmp checks every byte.
  if (auto st = writeAll(w, c1); !st) return st.error();
  Packet c2{};
  if (auto st = readAll(r, c2); !st) return st.error();
  // The comparison starts at byte 8, so a peer may put its own times in front. Without strict, C2
  // is still read in full but its content is ignored.
  if (strict && std::memcmp(c2.data() + 8, s1.data() + 8, kHandshakePacketSize - 8) != 0) {
    return Error("C2 does not match S1");
  }
  // Keys left empty: the plain handshake agrees on none.
  return HandshakeKeys{};
}

Status doClient(ByteReader& r, ByteWriter& w, bool encrypted, bool strict) {
  if (encrypted) return Error("the encrypted handshake is offered by servers only");
  const uint8_t c0 = kPlainVersion;
  if (auto st = writeAll(w, std::span(&c0, 1)); !st) return st.error();
  Packet c1{};
  if (auto st = randomFill(std::span(c1).subspan(8)); !st) return st;
  if (auto st = writeAll(w, c1); !st) return st.error();

  uint8_t s0 = 0;
  if (auto st = readAll(r, std::span(&s0, 1)); !st) return st.error();
  if (s0 != kPlainVersion && s0 != kEncryptedVersion) return errorf("invalid rtmp version ({})", s0);
  if (s0 != kPlainVersion) return errorf("server replied with unexpected version {}", s0);
  Packet s1{};
  if (auto st = readAll(r, s1); !st) return st.error();
  // S2 has to be read even when it isn't checked, or its bytes would be taken for the first
  // chunks.
  Packet s2{};
  if (auto st = readAll(r, s2); !st) return st.error();
  if (strict && std::memcmp(s2.data() + 8, c1.data() + 8, kHandshakePacketSize - 8) != 0) {
    return Error("S2 does not match C1");
  }
  Packet c2{};
  std::memcpy(c2.data() + 8, s1.data() + 8, kHandshakePacketSize - 8);
  if (auto st = writeAll(w, c2); !st) return st.error();
  return okStatus();
}

}  // namespace lagwell::rtmp
