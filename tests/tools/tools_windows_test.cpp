// How the relay's tool processes run on Windows: clip making below normal
// priority, so the live stream keeps its share of the processor, recording
// at normal priority (none shows a window: ProcessWindows.ChildrenShowNoWindow).
#include <gtest/gtest.h>

#include <functional>

#include "platform/win32_windows.h"
#include "tools/tools.h"

namespace lagwell::relay {
namespace {

TEST(ToolsWindows, ClipToolsBelowNormalRecordingNormal) {
  // The child tool stands in for ffmpeg.
  setTools({{"ffmpeg", LAGWELL_CHILD_TOOL}});
  struct Case {
    const char* what;
    std::function<Result<std::unique_ptr<platform::Process>>(const std::vector<std::string>&)> start;
    DWORD priority;
  };
  const Case cases[] = {
      {"clip tool", [](const auto& args) { return command(Context(), "ffmpeg", args); }, BELOW_NORMAL_PRIORITY_CLASS},
      {"recorder", [](const auto& args) { return recorder(Context(), args); }, NORMAL_PRIORITY_CLASS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = c.start({"sleep", "30"});
    ASSERT_TRUE(p.ok()) << p.error().message();
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>((*p)->pid()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(::GetPriorityClass(h), c.priority);
    ::CloseHandle(h);
  }
  setTools({});
}

}  // namespace
}  // namespace lagwell::relay
