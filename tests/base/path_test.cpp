#include "base/path.h"

#include <gtest/gtest.h>

namespace lagwell {
namespace {

// Folder names from the settings and the dashboard are UTF-8 whatever the
// system's code page; they must come back as the same text.
TEST(Utf8Path, TextSurvivesTheTripThroughAPath) {
  for (const std::string text : {"/home/anna/Videos", "/home/zoë/Aufnahmen für später", "/srv/録画/配信 1.mkv", ""}) {
    const std::filesystem::path p = pathFromUtf8(text);
    EXPECT_EQ(utf8FromPath(p), text);
  }
  // A joined path reads as the system writes paths (Windows: a backslash).
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  EXPECT_EQ(utf8FromPath(pathFromUtf8("/srv/録画") / pathFromUtf8("配信.mp4")), "/srv/録画" + sep + "配信.mp4");
  EXPECT_EQ(utf8FromPath(pathFromUtf8("/srv/録画/配信.mp4").filename()), "配信.mp4");
}

}  // namespace
}  // namespace lagwell
