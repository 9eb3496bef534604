/*
 * Stores and loads the install record as one JSON object. The rollback note goes through the same
 * two functions under another path, so a change of keys affects both.
 */
#include "update/pending.h"

#include "base/json_fields.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace lagwell::update {

Result<Pending> readPending(const fs::path& path) {
  auto text = platform::readFile(path);
  if (!text) return text.error();
  auto v = json::parseFirst(*text);
  if (!v) return v.error();
  if (!v->is_object()) return Error("json: want an object");
  Pending p;
  // The list is built first, so all five reads run before the loop looks at them; the first error
  // in key order is returned and the partly filled record is dropped.
  for (auto st : {json::read(*v, "version", p.version), json::read(*v, "previous", p.previous),
                  json::read(*v, "settings", p.settings), json::read(*v, "backup", p.backup),
                  json::read(*v, "starts", p.starts)}) {
    if (!st) return st.error();
  }
  return p;
}

Status writePending(const fs::path& path, const Pending& p) {
  if (auto st = platform::makeDirs(path.parent_path(), fs::perms::owner_all); !st) return st;
  const json::Json j{{"version", p.version},
                     {"previous", p.previous},
                     {"settings", p.settings},
                     {"backup", p.backup},
                     {"starts", p.starts}};
  return platform::writeFile(path, j.dump() + "\n", platform::FileMode::Private);
}

}  // namespace lagwell::update
