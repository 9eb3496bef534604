#include "app/embedded.h"

namespace lagwell::app {

const EmbeddedFile* webFile(std::string_view name) {
  for (const auto& f : web::files()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<const EmbeddedFile*> webFolder(std::string_view folder) {
  std::vector<const EmbeddedFile*> out;
  for (const auto& f : web::files()) {
    const std::string_view n = f.name;
    if (n.size() > folder.size() + 1 && n.substr(0, folder.size()) == folder && n[folder.size()] == '/' &&
        n.find('/', folder.size() + 1) == std::string_view::npos) {
      out.push_back(&f);
    }
  }
  return out;
}

}  // namespace lagwell::app
