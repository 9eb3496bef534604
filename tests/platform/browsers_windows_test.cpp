// Which browser the delay screen's picture is drawn with: Edge or Chrome
// where their installers put them, found through the environment's folders,
// else where an App Paths entry of the registry says one is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/path.h"
#include "platform/browsers.h"
#include "platform/win32_windows.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

namespace fs = std::filesystem;

const wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// An App Paths entry the test sets and takes away again (and any the
// prefix had for the same program, put back).
class AppPath {
 public:
  AppPath(HKEY root, const std::wstring& exe, const std::wstring& value, DWORD type = REG_SZ)
      : root_(root), key_(std::wstring(kAppPaths) + exe) {
    ok_ = ::RegSetKeyValueW(root_, key_.c_str(), nullptr, type, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~AppPath() { ::RegDeleteTreeW(root_, key_.c_str()); }
  AppPath(const AppPath&) = delete;
  AppPath& operator=(const AppPath&) = delete;
  bool ok() const { return ok_; }

 private:
  HKEY root_;
  std::wstring key_;
  bool ok_ = false;
};

// The first entry of the list that is there, as the screenshot takes it.
std::string found() {
  for (const auto& b : headlessBrowsers()) {
    if (fs::is_regular_file(pathFromUtf8(b))) return b;
  }
  return "";
}

class Browsers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing of the prefix's own may answer.
    for (const wchar_t* exe : {L"msedge.exe", L"chrome.exe"}) {
      for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        DWORD size = 0;
        if (::RegGetValueW(root, (std::wstring(kAppPaths) + exe).c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr,
                           &size) == ERROR_SUCCESS)
          GTEST_SKIP() << "this Windows has a browser installed";
      }
    }
  }

  // A browser's executable under one of the folders.
  std::string install(const std::string& root, const std::string& app) {
    const fs::path file = pathFromUtf8(root) / pathFromUtf8(app);
    fs::create_directories(file.parent_path());
    testing::writeFile(file, "MZ");
    return utf8FromPath(file);
  }

  testing::TempDir dir;
  const std::string x86 = utf8FromPath(dir / "Program Files (x86)");
  const std::string x64 = utf8FromPath(dir / "Program Files");
  const std::string local = utf8FromPath(dir / "Local");
  testing::ScopedEnv envX86{"ProgramFiles(x86)", x86};
  testing::ScopedEnv envX64{"ProgramFiles", x64};
  testing::ScopedEnv envLocal{"LocalAppData", local};
};

TEST_F(Browsers, InstallFoldersInOrder) {
  const std::string edge = "Microsoft\\Edge\\Application\\msedge.exe";
  const std::string chrome = "Google\\Chrome\\Application\\chrome.exe";
  // Each install is found while those before it in the order aren't there.
  struct Case {
    std::string root, app;
  };
  const Case cases[] = {{local, chrome}, {x86, chrome}, {x64, chrome}, {x64, edge}, {x86, edge}};
  for (const auto& c : cases) {
    const std::string path = install(c.root, c.app);
    EXPECT_EQ(found(), path);
  }
}

TEST_F(Browsers, AVariableNotSetIsNoPlaceToLook) {
  testing::ScopedEnv unset("ProgramFiles(x86)", std::nullopt);
  for (const auto& b : headlessBrowsers()) EXPECT_TRUE(pathFromUtf8(b).is_absolute()) << b;
  EXPECT_EQ(headlessBrowsers().front(), x64 + "\\Microsoft\\Edge\\Application\\msedge.exe");
}

// An install elsewhere is found through its App Paths entry, the user's
// before the machine's, Edge before Chrome, after every usual folder.
TEST_F(Browsers, AppPathsEntriesAfterTheUsualFolders) {
  const std::string elsewhere = utf8FromPath(dir / "Elsewhere");
  const std::string userChrome = install(elsewhere, "user\\chrome.exe");
  const std::string machineChrome = install(elsewhere, "machine\\chrome.exe");
  const std::string userEdge = install(elsewhere, "user edge\\msedge.exe");
  AppPath machine(HKEY_LOCAL_MACHINE, L"chrome.exe", wideFromUtf8(machineChrome));
  if (!machine.ok()) GTEST_SKIP() << "the machine's part of the registry needs an administrator";
  EXPECT_EQ(found(), machineChrome);
  {
    AppPath user(HKEY_CURRENT_USER, L"chrome.exe", wideFromUtf8(userChrome));
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(found(), userChrome);
    // Quoted, as some installers write it, and with a folder named by a
    // variable.
    testing::ScopedEnv elsewhereVar("LAGWELL_TEST_ELSEWHERE", elsewhere);
    AppPath edge(HKEY_CURRENT_USER, L"msedge.exe", L"\"%LAGWELL_TEST_ELSEWHERE%\\user edge\\msedge.exe\"",
                 REG_EXPAND_SZ);
    ASSERT_TRUE(edge.ok());
    EXPECT_EQ(found(), userEdge);
    // A browser in a usual folder still comes first.
    const std::string usual = install(local, "Google\\Chrome\\Application\\chrome.exe");
    EXPECT_EQ(found(), usual);
  }
}

}  // namespace
}  // namespace lagwell::platform
