// The release files scripts/release.sh writes, made for a test: a key of the
// test's own signs them, the programs packaged are the test build's release
// copies (nothing is built), and the download address is the test's.
#pragma once

#include <cctype>
#include <filesystem>
#include <string>

#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell::testing {

struct ReleaseFiles {
  std::filesystem::path dist;  // lagwell.exe, latest.json, the .deb, SHA256SUMS
  std::string publicKey;       // 64 hexadecimal digits
  std::string log;             // what release.sh said
  int status = -1;
};

inline ReleaseFiles makeRelease(const std::filesystem::path& dir, const std::string& version,
                                const std::filesystem::path& windowsProgram, const std::filesystem::path& linuxProgram,
                                const std::string& url) {
  ReleaseFiles r;
  r.dist = dir / "dist";
  const auto key = dir / "release-key.pem";
  std::string out;
  if (runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}, dir) != 0) return r;
  runProgram({"sh", "-c", "openssl pkey -in '" + key.string() + "' -pubout -outform DER | tail -c 32 | od -An -tx1 -v"},
             dir, std::chrono::seconds(30), nullptr, &out);
  for (char c : out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) r.publicKey += c;
  }
  // The programs' release keys, as a maker with a key of their own names them.
  const auto keys = dir / "release-keys";
  writeFile(keys, r.publicKey + "\n");
  r.status =
      runProgram({"env", "LAGWELL_RELEASE_KEYS_FILE=" + keys.string(), "LAGWELL_RELEASE_EXE=" + windowsProgram.string(),
                  "LAGWELL_RELEASE_LINUX=" + linuxProgram.string(), "LAGWELL_RELEASE_URL=" + url,
                  "LAGWELL_DIST=" + r.dist.string(), "LAGWELL_RELEASE_NOTES=Made by the tests.",
                  std::string(LAGWELL_SOURCE_DIR) + "/scripts/release.sh", version, key.string()},
                 dir, std::chrono::minutes(5), &r.log);
  return r;
}

}  // namespace lagwell::testing
