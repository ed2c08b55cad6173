/*
 * Checks the choice of clipboard tool against PATH folders built for the purpose, then a real copy
 * through small shell scripts. The choice is tested with a fixed map as its environment; the copy
 * takes no environment argument, so its test sets the process variables instead. Both get their
 * folders from one helper, which puts there just the scripts a case names.
 */
#include "platform/clipboard.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::platform {
namespace {

// Executables named tools in a folder of their own; the folder.
std::string toolsIn(const kesh::testing::TempDir& dir, const std::string& sub,
                    const std::vector<std::string>& tools, const std::string& body = "exit 0\n") {
  const std::string bin = dir.Sub(sub);
  std::filesystem::create_directories(bin);
  for (const std::string& t : tools) {
    kesh::testing::WriteFile(bin + "/" + t, "#!/bin/sh\n" + body);
    ::chmod((bin + "/" + t).c_str(), 0755);
  }
  return bin;
}

TEST(Clipboard, TheToolIsWlCopyUnderWaylandElseXclipElseXsel) {
  kesh::testing::TempDir dir;
  const std::string all = toolsIn(dir, "all", {"wl-copy", "xclip", "xsel"});
  // wl-copy is present here but xclip is not: without WAYLAND_DISPLAY the choice must pass over
  // wl-copy and land on xsel.
  const std::string x = toolsIn(dir, "x", {"wl-copy", "xsel"});
  const std::string none = toolsIn(dir, "none", {});
  struct tc {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"wayland", {{"PATH", all}, {"WAYLAND_DISPLAY", "wayland-0"}}, {all + "/wl-copy"}},
      {"no wayland", {{"PATH", all}}, {all + "/xclip", "-selection", "clipboard"}},
      {"an empty wayland", {{"PATH", all}, {"WAYLAND_DISPLAY", ""}}, {all + "/xclip", "-selection", "clipboard"}},
      {"no xclip", {{"PATH", x}}, {x + "/xsel", "--clipboard", "--input"}},
      {"nothing", {{"PATH", none}, {"WAYLAND_DISPLAY", "wayland-0"}}, {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClipboardCommand(MapEnv(c.env)), c.want);
  }
}

TEST(Clipboard, CopyGivesTheTextOnStandardInputAndReportsTheExit) {
  kesh::testing::TempDir dir;
  const std::string got = dir.Sub("got");
  // The script calls cat by its absolute path, since PATH will hold nothing but this folder.
  const std::string ok = toolsIn(dir, "ok", {"wl-copy"}, "/bin/cat > " + got + "\n");
  const std::string bad = toolsIn(dir, "bad", {"wl-copy"}, "exit 3\n");
  kesh::testing::ScopedEnv env;
  env.Set("WAYLAND_DISPLAY", "wayland-0");
  env.Set("PATH", ok);
  EXPECT_TRUE(CopyToClipboard("ABCD-1234"));
  EXPECT_EQ(kesh::testing::ReadFile(got), "ABCD-1234");
  // 1 << 20 is 1,048,576 bytes, more than a Linux pipe holds by default (65,536).
  env.Set("PATH", bad);
  // A large text to a tool that does not read it fails the copy, never the process.
  EXPECT_FALSE(CopyToClipboard(std::string(1 << 20, 'x')));
  // This folder is never created, so no tool can be found.
  env.Set("PATH", dir.Sub("nowhere"));
  EXPECT_FALSE(CopyToClipboard("x"));
}

}  // namespace
}  // namespace kesh::platform
