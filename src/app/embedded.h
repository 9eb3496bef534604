// Files built into the program: the pages, their fonts and the OBS templates
// under web/. Looked up by their path below web/ ("fonts/fonts.css").
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace lagwell::app {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
  std::string_view sha256;  // lower-case hex
};

namespace web {
// Every file, in name order.
std::span<const EmbeddedFile> files();
}  // namespace web

// The file called name, or nullptr.
const EmbeddedFile* webFile(std::string_view name);
// The files directly inside folder ("fonts").
std::vector<const EmbeddedFile*> webFolder(std::string_view folder);

}  // namespace lagwell::app
