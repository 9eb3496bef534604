// A slate maker with the built tools and a plain page, for the tests that
// make delay-screen clips; skipped where the tools aren't built.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "slate/slate.h"
#include "support/probe.h"
#include "support/rtmp_peers.h"
#include "support/support.h"
#include "tools/tools.h"

namespace lagwell::testing {

class SlateMakingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg = builtTool("ffmpeg");
    ffprobe = builtTool("ffprobe");
    if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "needs the built tools (scripts/ffmpeg.sh)";
    relay::setTools({{"ffmpeg", ffmpeg}, {"ffprobe", ffprobe}});
    maker.dir = dir / "slates";
    maker.design = [] { return std::string("look-1"); };
    // A plain page: the browser has its own test.
    maker.render = [this](int w, int h, const std::filesystem::path& png, const Context&) -> Status {
      if (runProgram({ffmpeg, "-v", "error", "-y", "-filter_complex", fmt::format("color=c=0x6a5aa8:s={}x{}", w, h),
                      "-frames:v", "1", png.string()},
                     dir.path()) != 0) {
        return Error("no picture");
      }
      return {};
    };
  }
  void TearDown() override { relay::setTools({}); }

  TempDir dir;
  std::string ffmpeg, ffprobe;
  relay::SlateMaker maker;
};

}  // namespace lagwell::testing
