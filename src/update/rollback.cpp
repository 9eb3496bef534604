/*
 * Decides at program start whether a freshly installed version has to give way to the previous
 * one. rollbackIfBroken() relies on the pending record, the count of starts in it and the ".old"
 * executable left by the swap. After a rollback the record lives on as a note, which
 * takeRolledBack() hands out at a later start.
 */
#include "update/rollback.h"

#include <cstdio>

#include "base/log.h"
#include "base/path.h"
#include "platform/file.h"
#include "update/swap.h"

namespace lagwell::update {
namespace {

bool renamed(const fs::path& from, const fs::path& to) { return platform::replaceFile(from, to).ok(); }

}  // namespace

bool rollbackIfBroken(const RollbackHost& h, bool updated) {
  const fs::path pendingPath = h.places.pending();
  std::error_code ec;
  if (!fs::exists(pendingPath, ec)) return false;
  auto rec = readPending(pendingPath);
  // An unreadable record, or one about another version, says nothing about this program and is
  // dropped.
  if (!rec || rec->version != h.version) {
    fs::remove(pendingPath, ec);
    return false;
  }
  Pending p = *rec;
  const int64_t before = p.starts;
  p.starts++;
  // The start made by the update raises starts from 0 to 1 and goes on. If the record still exists
  // at the next plain start, before is 1 and the rollback begins.
  if (updated || before <= 0) {
    if (auto st = writePending(pendingPath, p); !st) logf("update: {}", st.error().message());
    return false;
  }

  // Started once already without finishing its first minute: back to the
  // previous version.
  auto exe = h.executable ? h.executable() : Result<fs::path>(Error("no executable"));
  if (!exe) return false;
  const fs::path old = oldPath(*exe), failed = failedPath(*exe);
  // Without the old executable there is nothing to go back to, so this version stays and is no
  // longer counted.
  if (!fs::exists(old, ec)) {
    fs::remove(pendingPath, ec);
    return false;
  }
  fs::remove(failed, ec);
  if (!renamed(*exe, failed)) return false;
  if (!renamed(old, *exe)) {
    // Puts this version back under its own name, or no executable would be left there.
    renamed(failed, *exe);
    return false;
  }
  if (!p.settings.empty()) {
    if (auto backup = platform::readFile(pathFromUtf8(p.backup))) {
      if (auto st = platform::writeFile(pathFromUtf8(p.settings), *backup, platform::FileMode::Private); !st) {
        logf("update: can't put your settings back: {}", st.error().message());
      }
    }
  }
  // Removed before the restart, so the previous version finds the note and no install in progress.
  fs::remove(pendingPath, ec);
  if (auto st = writePending(h.places.rolledBack(), p); !st) logf("update: {}", st.error().message());
  logf("update: {} stopped after taking over, back to {}", p.version, p.previous);
  if (auto st = h.restart(*exe); !st) logf("update: can't start {}: {}", p.previous, st.error().message());
  return true;
}

std::optional<std::string> takeRolledBack(const Places& places) {
  const fs::path note = places.rolledBack();
  std::error_code ec;
  if (!fs::exists(note, ec)) return std::nullopt;
  auto rec = readPending(note);
  // Deleted before the result is looked at, so an unreadable note goes too.
  fs::remove(note, ec);
  if (!rec) return std::nullopt;
  return rec->version;
}

}  // namespace lagwell::update
