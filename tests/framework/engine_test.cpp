// The web engine's folders: made or tightened to this user only, refused
// when they are not plainly this user's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "framework/engine.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using framework::engine::privateDir;

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(EngineFolders, MadeOrTightenedToThisUserOnly) {
  testsupport::TempDir dir("engine-dirs");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path fresh = dir.path() / "cache" / "nested" / "App";
  ASSERT_TRUE(privateDir(fresh));
  for (const auto& p : {dir.path() / "cache", dir.path() / "cache" / "nested", fresh}) EXPECT_EQ(modeOf(p), 0700u) << p;

  // Left open by an earlier version, with what it already holds.
  const fs::path open = dir.path() / "open";
  fs::create_directories(open / "WebKitCache");
  fs::permissions(open, fs::perms(0777));
  ASSERT_TRUE(privateDir(open));
  EXPECT_EQ(modeOf(open), 0700u);
  EXPECT_TRUE(fs::is_directory(open / "WebKitCache"));
  EXPECT_TRUE(privateDir(open));  // again: nothing to do
}

TEST(EngineFolders, RefusedWhenNotPlainlyThisUsersOwn) {
  testsupport::TempDir dir("engine-dirs");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Row {
    std::string name;
    std::function<fs::path(const fs::path&)> make;
    std::string error;  // after "<path>: "
  };
  const std::vector<Row> rows = {
      {"another user's folder",
       [&](const fs::path& d) {
         fs::create_directory(d / "theirs");
         fs::permissions(d / "theirs", fs::perms(0755));
         EXPECT_EQ(::chown((d / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         return d / "theirs";
       },
       "belongs to another user"},
      {"a link to a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "target");
         fs::create_directory_symlink(d / "target", d / "link");
         return d / "link";
       },
       "is a symbolic link"},
      {"a file", [](const fs::path& d) {
         testsupport::writeFile(d / "file", "x");
         return d / "file";
       },
       "Not a directory"},
      {"a relative path", [](const fs::path&) { return fs::path("relative/App"); }, "not an absolute path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path p = row.make(dir.path());
    const unsigned before = modeOf(p);
    auto made = privateDir(p);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), p.string() + ": " + row.error);
    EXPECT_EQ(modeOf(p), before);
  }
}

}  // namespace
