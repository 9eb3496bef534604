// The RTMP handshake: the plain one both ways, and on the server side the
// encrypted variant (C0 = 6) with its digests and Diffie-Hellman key exchange.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rtmp/conn.h"

namespace lagwell::rtmp {

inline constexpr size_t kHandshakePacketSize = 1536;  // C1/S1 and C2/S2
inline constexpr size_t kHandshakeDigestSize = 32;
inline constexpr size_t kHandshakePublicKeySize = 128;

// The digest keys that genuine peers of the encrypted handshake share: the
// client's and the server's first-stage keys, and the block appended to each
// to make the second-stage keys.
inline constexpr std::array<uint8_t, 30> kClientFirstStageKey = {'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd',
                                                                 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's', 'h', ' ',
                                                                 'P', 'l', 'a', 'y', 'e', 'r', ' ', '0', '0', '1'};
inline constexpr std::array<uint8_t, 36> kServerFirstStageKey = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's',
    'h', ' ', 'M', 'e', 'd', 'i', 'a', ' ', 'S', 'e', 'r', 'v', 'e', 'r', ' ', '0', '0', '1'};
inline constexpr std::array<uint8_t, 32> kSecondStageBlock = {
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

// RC4 keys of an encrypted connection; both empty after a plain handshake.
struct HandshakeKeys {
  std::vector<uint8_t> keyIn;   // deciphers what the peer sends
  std::vector<uint8_t> keyOut;  // enciphers what we send
};

Result<HandshakeKeys> doServer(ByteReader& r, ByteWriter& w, bool strict);
Status doClient(ByteReader& r, ByteWriter& w, bool encrypted, bool strict);

}  // namespace lagwell::rtmp
