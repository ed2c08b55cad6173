#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include "platform/arch.h"

namespace kesh::buildinfo {
namespace {

TEST(BuildInfo, ResolveStamp) {
  const std::string rev40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* name;
    std::string tag, commit, date;
    std::optional<RecordedFacts> facts;
    bool have_reader;
    std::string want_tag, want_commit, want_date;
  };
  const Case cases[] = {
      {"nothing recorded", "", "", "", std::nullopt, true, "", "unknown", "unknown"},
      {"no reader", " v1.2 \n", "", "", std::nullopt, false, "v1.2", "unknown", "unknown"},
      {"dirty hex revision", "", "", "", RecordedFacts{rev40, "2024-05-01T10:00:00Z", "true"},
       true, "", "0123456789ab+dirty", "2024-05-01T10:00:00Z"},
      {"clean hex revision", "", "", "", RecordedFacts{rev40, "", "false"}, true, "",
       "0123456789ab", "unknown"},
      {"modified must be the word true", "", "", "", RecordedFacts{rev40, "", "TRUE"}, true, "",
       "0123456789ab", "unknown"},
      {"non-hex revision kept whole", "", "", "",
       RecordedFacts{"0123456789ABCDEF0123", "", ""}, true, "", "0123456789ABCDEF0123",
       "unknown"},
      {"short revision", "", "", "", RecordedFacts{"abc", "", "true"}, true, "", "abc+dirty",
       "unknown"},
      {"build-time values win", "v2", "deadbeef", "2020", RecordedFacts{rev40, "t", "true"},
       true, "v2", "deadbeef", "2020"},
      {"only date missing", "", "c0ffee", "", RecordedFacts{rev40, "t", "true"}, true, "",
       "c0ffee", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    FactsReader reader;
    if (c.have_reader)
      reader = [&] {
        ++calls;
        return c.facts;
      };
    Stamp s = Resolve(c.tag, c.commit, c.date, reader);
    EXPECT_EQ(s.tag, c.want_tag);
    EXPECT_EQ(s.commit, c.want_commit);
    EXPECT_EQ(s.date, c.want_date);
    EXPECT_EQ(s.platform, platform::BuildPlatform());
    if (!c.commit.empty() && !c.date.empty()) {
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(BuildInfo, CurrentAndArch) {
  Stamp s = Current();
  EXPECT_EQ(s.platform.rfind("linux/", 0), 0u) << s.platform;
  // The checkout's revision cut to 12 digits, or "unknown" outside one.
  std::string commit = s.commit;
  if (commit.ends_with("+dirty")) commit.resize(commit.size() - 6);
  if (commit != "unknown") {
    EXPECT_EQ(commit.size(), 12u) << s.commit;
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << s.commit;
    EXPECT_NE(s.date, "unknown");
  }
  EXPECT_EQ(HostArch(), platform::BuildArch());
  EXPECT_EQ(ArchWarning(), "");
  EXPECT_EQ(ArchWarningFor("amd64", "amd64"), "");
  std::string w = ArchWarningFor("amd64", "arm64");
  EXPECT_EQ(w.rfind("this kesh is a amd64 build on a arm64 machine, so it runs under emulation: "
                    "scans are several times slower. Build it native with: ",
                    0),
            0u);
  EXPECT_NE(w.find("~/bin/kesh"), std::string::npos);
}

}  // namespace
}  // namespace kesh::buildinfo
