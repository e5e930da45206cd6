// Info.plist as the installer and the relaunch read it: XML with its escapes
// and binary property lists alike.
#include "framework/os/bundle_info.h"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/framework/updater/support.h"

using namespace pkgtest;

namespace {

std::string binaryPlist(const std::string& executable, const std::string& version) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(executable.c_str()));
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  std::string out(bin, length);
  std::free(bin);
  plist_free(dict);
  return out;
}

TEST(BundleInfo, XmlAndBinaryPropertyLists) {
  TempDir dir;
  struct Row {
    const char* what;
    std::string plist;
    std::optional<std::string> executable, version;
  } rows[] = {
      {"XML", infoPlist("0.3.0"), "Quorvane", "0.3.0"},
      {"XML escapes", infoPlist("0.3.0", "Quor&amp;vane &lt;2&gt;"), "Quor&vane <2>", "0.3.0"},
      {"binary", binaryPlist("Quorvane", "1.2.3-rc.1"), "Quorvane", "1.2.3-rc.1"},
      {"keys absent", "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Q</string></dict></plist>",
       std::nullopt, std::nullopt},
      {"values not strings",
       "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><true/>"
       "<key>CFBundleShortVersionString</key><real>0.3</real></dict></plist>",
       std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    writeFile(dir.path() / "Q.app/Contents/Info.plist", row.plist);
    auto info = framework::os::readBundleInfo(dir.path() / "Q.app");
    ASSERT_TRUE(info) << row.what << ": " << info.error();
    EXPECT_EQ(info->executable, row.executable) << row.what;
    EXPECT_EQ(info->shortVersion, row.version) << row.what;
  }
  for (const std::string& bad : {std::string("<plist>0.3.0</plist>"), std::string("bplist00\x01\x02", 10),
                                std::string("<plist version=\"1.0\"><array/></plist>"), std::string()}) {
    writeFile(dir.path() / "Q.app/Contents/Info.plist", bad);
    EXPECT_FALSE(framework::os::readBundleInfo(dir.path() / "Q.app")) << testing::PrintToString(bad);
  }
  EXPECT_FALSE(framework::os::readBundleInfo(dir.path() / "Missing.app"));
}

}  // namespace
