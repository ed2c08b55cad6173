#include "base/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

TEST(Path, CleanMatchesGo) {
  const PathCase cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"a/b/c/", "a/b/c"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {".../..x", ".../..x"},
      {"a/.b/..c/c.", "a/.b/..c/c."},
      {"/a/b/c.md", "/a/b/c.md"},
      {"/a/b/.", "/a/b"},
      {"./a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path::Clean(c.in), c.want);
    EXPECT_EQ(path::Clean(c.want), c.want);
  }
}

TEST(Path, Join) {
  EXPECT_EQ(path::Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(path::Join("a", "", "c"), "a/c");
  EXPECT_EQ(path::Join("", "b"), "b");
  EXPECT_EQ(path::Join("/", "a"), "/a");
  EXPECT_EQ(path::Join("/", ""), "/");
  EXPECT_EQ(path::Join("", ""), "");
  EXPECT_EQ(path::Join("a/", "b"), "a/b");
  EXPECT_EQ(path::Join("a/", ""), "a");
  EXPECT_EQ(path::Join("", "/a"), "/a");
  EXPECT_EQ(path::Join("a", "../../b"), "../b");
  EXPECT_EQ(path::Join({"x", "y/", "z"}), "x/y/z");
  std::string root = "/state";
  std::string_view sub = "kesh.sock";
  EXPECT_EQ(path::Join(root, sub), "/state/kesh.sock");
  std::vector<std::string> parts = {"a", "b"};
  EXPECT_EQ(path::JoinAll(parts), "a/b");
}

TEST(Path, RelMatchesGo) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: error
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/../../a/b", "/a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.targ);
    auto r = path::Rel(c.base, c.targ);
    if (!c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
      EXPECT_EQ(r.error().text(),
                std::string("Rel: can't make ") + c.targ + " relative to " + c.base);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Path, BaseDirExtSplit) {
  const PathCase bases[] = {{"", "."},      {".", "."},        {"/.", "."},       {"/", "/"},
                            {"////", "/"},  {"x/", "x"},       {"abc", "abc"},    {"abc/def", "def"},
                            {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}};
  for (const auto& c : bases) EXPECT_EQ(path::Base(c.in), c.want) << c.in;
  const PathCase dirs[] = {{"", "."},         {".", "."},        {"/.", "/"},      {"/", "/"},
                           {"////", "/"},     {"/foo", "/"},     {"x/", "x"},      {"abc", "."},
                           {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a//b/c", "a/b"}};
  for (const auto& c : dirs) EXPECT_EQ(path::Dir(c.in), c.want) << c.in;
  const PathCase exts[] = {{"path.go", ".go"},   {"path.pb.go", ".go"}, {"a.dir/b", ""},
                           {"a.dir/b.go", ".go"}, {"a.dir/", ""},         {".bashrc", ".bashrc"}};
  for (const auto& c : exts) EXPECT_EQ(path::Ext(c.in), c.want) << c.in;
  auto s = path::Split("static/myfile.css");
  EXPECT_EQ(s.dir, "static/");
  EXPECT_EQ(s.file, "myfile.css");
  EXPECT_EQ(path::Split("myfile.css").dir, "");
  EXPECT_EQ(path::Split("/").dir, "/");
  EXPECT_TRUE(path::IsAbs("/a"));
  EXPECT_FALSE(path::IsAbs("a/b"));
  EXPECT_FALSE(path::IsAbs(""));
}

TEST(Path, AbsUsesWorkingFolder) {
  EXPECT_EQ(*path::Abs("/a/../b/"), "/b");
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof(buf)), nullptr);
  auto abs = path::Abs("x/../y");
  ASSERT_TRUE(abs.has_value());
  EXPECT_TRUE(path::IsAbs(*abs));
  EXPECT_EQ(path::Base(*abs), "y");
}

TEST(Path, IsWithin) {
  struct Case {
    const char* p;
    const char* root;
    bool want;
  };
  const Case cases[] = {
      {"/a/b", "/a", true},     {"/a", "/a", true},         {"/a/", "/a", true},
      {"/ab", "/a", false},     {"/a/../b", "/a", false},   {"/b", "/", true},
      {"/", "/", true},         {"a/b", "a", true},         {"a", ".", true},
      {"../a", ".", false},     {"..", ".", false},         {"/x", ".", false},
      {"/a/b/c", "/a/b/", true}, {"/a/bc", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::IsWithin(c.p, c.root), c.want) << c.p << " in " << c.root;
  }
}

// Links are resolved as far as the path exists; the rest is joined on as
// typed, up to the bound given; a part that exists but cannot be resolved
// fails the whole.
TEST(Path, ResolveExisting) {
  testing::TempDir tmp;
  char buf[PATH_MAX];
  ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
  const std::string real = buf;
  std::filesystem::create_directories(real + "/dir/sub");
  std::filesystem::create_directory_symlink("dir", real + "/link");
  std::filesystem::create_symlink(real + "/dir/sub", real + "/dir/abs");
  std::filesystem::create_symlink("loop", real + "/loop");
  testing::WriteFile(real + "/file", "x");
  struct Failure {
    Code code;
    std::string_view text;
  };
  constexpr Failure kLoop{Code::kIoError, "too many levels of symbolic links"};
  constexpr Failure kTooDeep{Code::kNotFound, "nothing exists within 1 elements of its end"};
  struct Case {
    std::string in;
    std::string want;  // empty: fails as fails says
    Failure fails = {};
    size_t max_missing = SIZE_MAX;
  };
  const std::vector<Case> cases = {
      {real + "/dir", real + "/dir"},
      {real + "/link", real + "/dir"},
      {real + "/link/sub/", real + "/dir/sub"},
      {real + "/dir/abs/new", real + "/dir/sub/new"},
      {real + "/link/missing/deeper", real + "/dir/missing/deeper"},
      {real + "/link/../link/x", real + "/dir/x"},  // cleaned first: link/.. is the top, not dir/..
      {real + "//dir/./nope", real + "/dir/nope"},
      {real + "/file/under", real + "/file/under"},
      {real + "/loop", "", kLoop},
      {real + "/loop/x", "", kLoop},
      // The bound counts the missing elements after the part that exists.
      {real + "/link", real + "/dir", {}, 0},
      {real + "/link/a", real + "/dir/a", {}, 1},
      {real + "/link/a/b", real + "/dir/a/b", {}, 2},
      {real + "/link/a/b", "", kTooDeep, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " within " + std::to_string(c.max_missing));
    Result<std::string> got = path::ResolveExisting(c.in, c.max_missing);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().code(), c.fails.code);
      EXPECT_NE(got.error().text().find(c.fails.text), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace kesh
