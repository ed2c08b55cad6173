#include "config/otlp.h"

#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace kesh::config {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

std::map<std::string, std::string> Revealed(const OTLPHeaderMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[k] = v.Reveal();
  return out;
}

void WriteMode(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(OTLPEndpointSetting, EnvironmentWinsThenFirstLineOfTheFile) {
  TempDir dir;
  WriteFile(dir.Sub("otlp-endpoint"), "  http://file:4318 \r\nhttp://second\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"environment trimmed", {{"KESH_OTLP_ENDPOINT", "  http://127.0.0.1:4318  "}},
       "http://127.0.0.1:4318"},
      {"blank environment falls to the file", {{"KESH_OTLP_ENDPOINT", "   "}}, "http://file:4318"},
      {"unset environment", {}, "http://file:4318"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OTLPEndpointSetting(platform::MapEnv(c.env), dir.path()), c.want);
  }
  EXPECT_EQ(OTLPEndpointSetting(platform::MapEnv({}), ""), "");
}

TEST(OTLPEndpointSetting, FileLines) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string long_line(64 * 1024, 'x');
  const Case cases[] = {
      {"off on line one", "OFF\nhttp://h:1\n", "OFF"},
      {"no newline at the end", "http://h:1", "http://h:1"},
      {"empty first line", "\nhttp://h:1\n", ""},
      {"empty file", "", ""},
      {"line of 64 KiB counts as none", long_line + "\nhttp://h:1\n", ""},
      {"line just under the limit", long_line.substr(1) + "\n", long_line.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.Sub("otlp-endpoint"), c.content);
    EXPECT_EQ(OTLPEndpointSetting(platform::MapEnv({}), dir.path()), c.want);
  }
  TempDir none;
  EXPECT_EQ(OTLPEndpointSetting(platform::MapEnv({}), none.path()), "");
  // A folder in the file's place cannot be opened as a file.
  ASSERT_EQ(::mkdir(none.Sub("otlp-endpoint").c_str(), 0700), 0);
  EXPECT_EQ(OTLPEndpointSetting(platform::MapEnv({}), none.path()), "");
}

TEST(OTLPOff, OnlyTheWordOff) {
  EXPECT_TRUE(OTLPOff(" OFF "));
  EXPECT_TRUE(OTLPOff("off"));
  EXPECT_FALSE(OTLPOff("0"));
  EXPECT_FALSE(OTLPOff("offline"));
  EXPECT_FALSE(OTLPOff(""));
}

TEST(ParseOTLPHeaders, Pairs) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"trimmed names and values, case kept", " Authorization = Bearer x , api-key=k ",
       {{"Authorization", "Bearer x"}, {"api-key", "k"}}},
      {"percent-encoded blank", "a=one%20two", {{"a", "one two"}}},
      {"plus stays a plus", "a=one+two", {{"a", "one+two"}}},
      {"later name replaces earlier", "a=1,b=2,a=3", {{"a", "3"}, {"b", "2"}}},
      {"empty pieces skipped", ",a=1,,", {{"a", "1"}}},
      {"value with an equals sign", "a=b=c", {{"a", "b=c"}}},
      {"empty value", "a=", {{"a", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OTLPHeaderMap> got = ParseOTLPHeaders(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(Revealed(*got), c.want);
  }
}

TEST(ParseOTLPHeaders, ErrorsNamePairNumberAndNoValue) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a=1,,b", "header pair 3 is not name=value"},
      {"=v", "header pair 1 is not name=value"},
      {"a=1, = sekrit", "header pair 2 is not name=value"},
      {"a=%zzsekrit", "header pair 1 has a value that is not URL-encoded"},
      {"a=1,b=sekrit%2", "header pair 2 has a value that is not URL-encoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<OTLPHeaderMap> got = ParseOTLPHeaders(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(OTLPHeaders, KeyFileModesAndContents) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const Sentinel* err;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"private file read", "authorization=Bearer%20sekrit\n", 0600, nullptr,
       {{"authorization", "Bearer sekrit"}}},
      {"group can read", "a=1", 0640, &ErrOTLPHeadersExposed, {}},
      {"others can execute", "a=1", 0601, &ErrOTLPHeadersExposed, {}},
      // Exposed is told before any byte is read, even of a file its owner
      // cannot read.
      {"exposed and unreadable", "a=1", 0044, &ErrOTLPHeadersExposed, {}},
      {"pair that does not parse", "a=1,,b", 0600, &ErrOTLPHeadersUnreadable, {}},
      {"owner cannot read", "a=1", 0200, &ErrOTLPHeadersUnreadable, {}},
      {"empty file", "", 0600, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode == 0200 && ::geteuid() == 0) continue;  // root reads anything
    TempDir dir;
    WriteMode(dir.Sub("otlp-headers"), c.content, c.mode);
    Result<std::optional<OTLPHeaderMap>> got = OTLPHeaders(dir.path());
    if (c.err != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().text();
      EXPECT_EQ(got.error().text().find("sekrit"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(Revealed(**got), c.want);
  }
}

TEST(OTLPHeaders, NoFolderOrNoFileIsNone) {
  Result<std::optional<OTLPHeaderMap>> empty = OTLPHeaders("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  TempDir dir;
  Result<std::optional<OTLPHeaderMap>> missing = OTLPHeaders(dir.path());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // A folder in the file's place is there but is no key file.
  ASSERT_EQ(::mkdir(dir.Sub("otlp-headers").c_str(), 0700), 0);
  Result<std::optional<OTLPHeaderMap>> folder = OTLPHeaders(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(Is(folder.error(), ErrOTLPHeadersUnreadable));
}

TEST(OTLPHeaders, LinkIsFollowedAndItsTargetChecked) {
  TempDir dir;
  WriteMode(dir.Sub("real"), "k=v", 0644);
  ASSERT_EQ(::symlink(dir.Sub("real").c_str(), dir.Sub("otlp-headers").c_str()), 0);
  Result<std::optional<OTLPHeaderMap>> exposed = OTLPHeaders(dir.path());
  ASSERT_FALSE(exposed.has_value());
  EXPECT_TRUE(Is(exposed.error(), ErrOTLPHeadersExposed));
  ASSERT_EQ(::chmod(dir.Sub("real").c_str(), 0600), 0);
  Result<std::optional<OTLPHeaderMap>> read = OTLPHeaders(dir.path());
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(Revealed(**read), (std::map<std::string, std::string>{{"k", "v"}}));
}

}  // namespace
}  // namespace kesh::config
