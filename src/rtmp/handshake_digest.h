// The digest scheme of the RTMP handshake: where the digest and the public
// key sit in a C1/S1 packet, and how the digests are computed. Both sides
// compute the same, so a test that plays the peer uses these too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lagwell::rtmp {

// Digest and key positions of a C1/S1 packet by scheme (0 or 1), and the
// C1/S1 and C2/S2 digests.
size_t handshakeDigestPos(std::span<const uint8_t> packet, int scheme);
size_t handshakePublicKeyPos(std::span<const uint8_t> packet, int scheme);
std::array<uint8_t, 32> handshakeC1S1Digest(std::span<const uint8_t> packet, size_t digestPos,
                                            std::span<const uint8_t> key);
std::array<uint8_t, 32> handshakeC2S2Digest(std::span<const uint8_t> packet, std::span<const uint8_t> secondStageKey,
                                            std::span<const uint8_t> previousDigest);
std::vector<uint8_t> handshakeSecondStageKey(std::span<const uint8_t> firstStageKey);

}  // namespace lagwell::rtmp
