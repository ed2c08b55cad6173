/*
 * Checks that DropOrphans removes stored transcript sessions a scan no longer finds, and that IDOn
 * follows each change of what it is built from. The first test fills a fresh State through Add,
 * runs one scan against it and looks up the ids again, together with the dirty set. The second
 * asks one Discovered again and again while its fields and the machine change, with SessionID as
 * the yardstick.
 */
#include "registry/discover.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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
  // The start is the same early hour in each session, so only the last event tells recent from
  // idle.
  s.StartedAt = DiscoverUTC(1, 0);
  s.LastEventAt = last;
  // The id is copied out before the session is moved into the state, because s may not be read
  // after the move.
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
    // A new state for each case, since DropOrphans changes the one it is given.
    State st = State::Fresh("m1", "");
    std::map<std::string, std::string> ids = {
        {"claude-orphan", Add(st, "claude_code", "a", "transcript", DiscoverUTC(10, 0))},
        {"codex-orphan", Add(st, "codex", "b", "transcript", DiscoverUTC(10, 0))},
        {"idle-orphan", Add(st, "claude_code", "c", "transcript", DiscoverUTC(8, 0))},
        {"hook-only", Add(st, "claude_code", "d", "hook", DiscoverUTC(10, 0))},
        {"found", Add(st, "claude_code", "e", "transcript", DiscoverUTC(10, 0))},
    };
    std::vector<Discovered> scan;
    // Native id "e" is the one that keeps "found" in place. The codex entry has an empty native id
    // and so matches none of the five sessions.
    if (!c.empty_scan) scan = {{.Runtime = "claude_code", .NativeID = "e"}, {.Runtime = "codex"}};
    // With the cutoff at 9:00, the sessions last active at 10:00 are recent and "idle-orphan", at
    // 8:00, is not.
    DropOrphans(st, scan, DiscoverUTC(9, 0), c.readable);
    for (const auto& [label, id] : ids) {
      // A label missing from dropped must survive, so "idle-orphan", "hook-only" and "found" are
      // checked in each case too. The dirty set must hold exactly the ids that went, which also
      // means that storing a session in Add leaves it unmarked.
      bool want_gone = c.dropped.contains(label);
      EXPECT_EQ(st.FindSession(id) == nullptr, want_gone) << c.name << ": " << label;
      EXPECT_EQ(st.dirty.contains(id), want_gone) << c.name << ": " << label;
    }
  }
}

}  // namespace
}  // namespace kesh::registry

namespace kesh::registry {
namespace {

// A found file's kept id is the one SessionID makes of the machine asked
// for and the file's own runtime and native id, also after any of the three
// moved since the last ask.
TEST(DiscoveredID, IsTheSessionIDOfWhatItIsNow) {
  Discovered d;
  d.Runtime = "claude_code";
  d.NativeID = "0b6c7f3e-1111-4a2b-9c3d-000000000001";
  struct Step {
    const char* name;
    std::function<void(Discovered&)> change;
    std::string machine;
  };
  // The steps run in order on one object and their changes add up, so moving a step changes what
  // later ones test. In the "dex" step, "b|co" followed by "dex" spells the same text as "b", a
  // bar and "codex" in the step before, yet the id must be worked out for the new pair.
  const std::vector<Step> steps = {
      {"first ask", [](Discovered&) {}, "machine-a"},
      {"asked again", [](Discovered&) {}, "machine-a"},
      {"another machine", [](Discovered&) {}, "machine-b"},
      {"a machine that ends like the last", [](Discovered&) {}, "b"},
      {"another native id", [](Discovered& x) { x.NativeID = "0b6c7f3e-2222"; }, "b"},
      {"a native id of the same length", [](Discovered& x) { x.NativeID = "0b6c7f3e-3333"; }, "b"},
      {"another runtime", [](Discovered& x) { x.Runtime = "codex"; }, "b"},
      {"the runtime's end moved into the machine", [](Discovered& x) { x.Runtime = "dex"; }, "b|co"},
      {"an empty machine", [](Discovered&) {}, ""},
      {"a copy", [](Discovered& x) { x = Discovered(x); }, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(d);
    EXPECT_EQ(d.IDOn(s.machine), SessionID(s.machine, d.Runtime, d.NativeID));
  }
}

}  // namespace
}  // namespace kesh::registry
