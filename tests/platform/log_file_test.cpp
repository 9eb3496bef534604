#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

using lagwell::testing::readFile;
using lagwell::testing::TempDir;
using lagwell::testing::writeFile;

TEST(Log, FileStartsAfreshOnlyPastFiveMiB) {
  const struct {
    uintmax_t size;
    bool kept;
  } cases[] = {
      {0, true},
      {5242880, true},   // exactly 5 MiB: appended to
      {5242881, false},  // one byte more: starts empty
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir / "lagwell.log";
    writeFile(file, std::string(c.size, 'x'));
    setupLogging(file, false);
    logf("hello {}", 42);
    const std::string got = readFile(file);
    EXPECT_EQ(got.size() > c.size, c.kept) << c.size;
    // Lines logged before the file was set up (by other tests in this
    // process) come first; the last one is ours.
    std::string last = c.kept ? got.substr(c.size) : got;
    if (const size_t nl = last.rfind('\n', last.size() - 2); nl != std::string::npos && last.size() >= 2)
      last = last.substr(nl + 1);
    // Lines end as the system's text files do (CRLF on Windows).
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello 42\r?\n)"))) << last;
  }
}

TEST(Log, UnopenableFileIsLeftOut) {
  setupLogging("/nonexistent-folder/lagwell.log", false);
  lagwell::testing::LogCapture capture;
  logLine("still logged");
  EXPECT_TRUE(capture.contains("still logged"));
}

}  // namespace
}  // namespace lagwell::platform
