#include "registry/discover.h"

#include <gtest/gtest.h>

#include "registry/ids.h"

namespace kesh::registry {
namespace {

Time DiscoverUTC(int h, int m) { return FromCivil(2026, 3, 4, h, m); }

std::string Add(State& st, const std::string& runtime, const std::string& native,
                std::string discovery, Time last) {
  Session s;
  s.ID = SessionID(st.MachineID, runtime, native);
  s.Runtime = runtime;
  s.NativeID = native;
  s.Discovery = std::move(discovery);
  s.StartedAt = DiscoverUTC(1, 0);
  s.LastEventAt = last;
  std::string id = s.ID;
  st.PutSession(std::move(s));
  return id;
}

TEST(DropOrphans, DropsOnlyRecentTranscriptSessionsOfReadableSources) {
  using Readable = std::optional<std::map<std::string, bool>>;
  struct Case {
    const char* name;
    bool empty_scan;
    Readable readable;
    std::set<std::string> dropped;  // of "claude-orphan", "codex-orphan"
  };
  const Case cases[] = {
      {"every source readable", false, std::nullopt, {"claude-orphan", "codex-orphan"}},
      {"codex unreadable", false, Readable{{{"transcripts:claude_code", true}, {"transcripts:codex", false}}},
       {"claude-orphan"}},
      {"codex unlisted", false, Readable{{{"transcripts:claude_code", true}}}, {"claude-orphan"}},
      {"empty scan", true, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    State st = State::Fresh("m1", "");
    std::map<std::string, std::string> ids = {
        {"claude-orphan", Add(st, "claude_code", "a", "transcript", DiscoverUTC(10, 0))},
        {"codex-orphan", Add(st, "codex", "b", "transcript", DiscoverUTC(10, 0))},
        {"idle-orphan", Add(st, "claude_code", "c", "transcript", DiscoverUTC(8, 0))},
        {"hook-only", Add(st, "claude_code", "d", "hook", DiscoverUTC(10, 0))},
        {"found", Add(st, "claude_code", "e", "transcript", DiscoverUTC(10, 0))},
    };
    std::vector<Discovered> scan;
    if (!c.empty_scan) scan = {{.Runtime = "claude_code", .NativeID = "e"}, {.Runtime = "codex"}};
    DropOrphans(st, scan, DiscoverUTC(9, 0), c.readable);
    for (const auto& [label, id] : ids) {
      bool want_gone = c.dropped.contains(label);
      EXPECT_EQ(st.FindSession(id) == nullptr, want_gone) << c.name << ": " << label;
      EXPECT_EQ(st.dirty.contains(id), want_gone) << c.name << ": " << label;
    }
  }
}

}  // namespace
}  // namespace kesh::registry
