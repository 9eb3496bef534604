// The maker's release server and keys, set when the program is built.
#pragma once

#include <string>
#include <vector>

namespace lagwell::update {

// Address of the release manifest ("https://<host>/lagwell/latest.json").
std::string releaseManifest();
// The release page people download from ("https://<host>/lagwell").
std::string releasePage();
// The host name of the manifest address: download addresses must be on it.
std::string releaseHost();
// The two release public keys as 64 hexadecimal digits each.
std::vector<std::string> releaseKeys();

}  // namespace lagwell::update
