// What a tool run shows with Linux's programs: a shell script as ffmpeg,
// sleep to time out, and the signal that ends it.
#include <gtest/gtest.h>

#include "support/support.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// run puts the thread limits before an ffmpeg's arguments and kills at the
// time-out.
TEST(ToolsRun, ArgumentsAndTimeOut) {
  TempDir dir;
  const fs::path fake = dir / "ffmpeg";
  testing::writeFile(fake, "#!/bin/sh\necho \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  setTools({{"ffmpeg", fake.string()}});
  const RunResult r = run(10s, "ffmpeg", {"-i", "x"});
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.output, "-filter_threads 2 -filter_complex_threads 2 -i x\n");
  setTools({});

  const auto t0 = std::chrono::steady_clock::now();
  const RunResult slow = run(200ms, "sleep", {"30"});
  ASSERT_FALSE(slow.status.ok());
  EXPECT_EQ(slow.status.error().message(), "signal: killed (context deadline exceeded)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  const RunResult missing = run(1s, "lagwell-no-such-tool", {});
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().message(), "start lagwell-no-such-tool: No such file or directory");
}

}  // namespace
}  // namespace lagwell::relay
