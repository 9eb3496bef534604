#include "platform/win32_windows.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/folders.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

namespace fs = std::filesystem;

struct Rights {
  bool ownOnly = false;   // set on the path itself, not taken from its parent
  bool othersIn = false;  // an entry for anyone but the user, the system and administrators
  bool userIn = false;
};

Rights rightsOf(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = path.wstring();
  Rights r;
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no rights for " << path.string();
    return r;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  r.ownOnly = (control & SE_DACL_PROTECTED) != 0;

  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD n1 = sizeof system, n2 = sizeof admins;
  ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n1);
  ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n2);
  const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (::EqualSid(sid, me)) {
      r.userIn = true;
    } else if (!::EqualSid(sid, system) && !::EqualSid(sid, admins)) {
      r.othersIn = true;
    }
  }
  ::LocalFree(sd);
  return r;
}

TEST(Folders, AreTheUsersKnownFolders) {
  auto config = configDir();
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->filename(), "Roaming");
  EXPECT_EQ(*programDir(), *config / "Lagwell");
  const auto cache = cacheDir();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->filename(), "Local");
  EXPECT_EQ(cache->parent_path(), config->parent_path()) << "both under AppData";
  const auto videos = videosDir();
  ASSERT_TRUE(videos);
  EXPECT_TRUE(fs::is_directory(*videos)) << videos->string();
  EXPECT_TRUE(fs::is_directory(tempDir()));
  EXPECT_TRUE(fs::is_directory(*homeDir()));
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->filename(), "platform_tests.exe");
}

TEST(Folders, MakeDirsMakesParentsAndStopsAtAFile) {
  testing::TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "a" / "b" / "c", kSharedFolder).ok());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  ASSERT_TRUE(makePrivateDir(dir / "a" / "b").ok()) << "a folder that is there already";
  ASSERT_TRUE(makePrivateDir(dir / "p" / "q").ok());
  EXPECT_TRUE(fs::is_directory(dir / "p" / "q"));

  testing::writeFile(dir / "file", "x");
  EXPECT_FALSE(makeDirs(dir / "file" / "sub", kSharedFolder).ok());
  EXPECT_FALSE(makePrivateDir(dir / "file").ok());
}

// What the spool and the program folder hold is the user's business: such a
// folder lets in nobody else, whatever its parent allows, and so does what is
// made in it. A shared folder takes its parent's rights.
TEST(Folders, PrivateFoldersAreTheUsersAlone) {
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine keeps no rights of a file's own: it reports them from the Unix mode bits";
  }
  testing::TempDir dir;
  testing::writeFile(dir / "prog" / "older", "x");  // there before, with its parent's rights
  ASSERT_TRUE(makePrivateDir(dir / "prog").ok());
  testing::writeFile(dir / "prog" / "token", "x");
  ASSERT_TRUE(makeDirs(dir / "spool" / "1", fs::perms::owner_all).ok());
  testing::writeFile(dir / "spool" / "1" / "000001.seg", "x");
  ASSERT_TRUE(makeDirs(dir / "tools", kSharedFolder).ok());

  for (const fs::path& p : {dir / "prog", dir / "spool", dir / "spool" / "1"}) {
    const Rights r = rightsOf(p);
    EXPECT_TRUE(r.ownOnly) << p.string();
    EXPECT_TRUE(r.userIn) << p.string();
    EXPECT_FALSE(r.othersIn) << p.string();
  }
  for (const fs::path& p : {dir / "prog" / "token", dir / "spool" / "1" / "000001.seg"}) {
    const Rights r = rightsOf(p);
    EXPECT_TRUE(r.userIn) << p.string();
    EXPECT_FALSE(r.othersIn) << p.string();
  }
  EXPECT_FALSE(rightsOf(dir / "tools").ownOnly);
}

}  // namespace
}  // namespace lagwell::platform
