#include <gtest/gtest.h>

#include <algorithm>

#include "platform/browsers.h"

namespace lagwell::platform {
namespace {

// Chrome first, then Edge, each where an installer puts it for every user.
TEST(Browsers, ChromeThenEdgeUnderProgramFiles) {
  const auto& list = headlessBrowsers();
  const auto at = [&](std::string_view path) { return std::find(list.begin(), list.end(), path) - list.begin(); };
  const auto chrome = at("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  const auto edge = at("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe");
  ASSERT_LT(chrome, std::ssize(list));
  ASSERT_LT(edge, std::ssize(list));
  EXPECT_LT(chrome, edge);
  for (const auto& path : list) EXPECT_TRUE(path.ends_with(".exe")) << path;
}

}  // namespace
}  // namespace lagwell::platform
