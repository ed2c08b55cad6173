// `kesh usage` against a peer: on a generated transcript tree, the tokens
// of each model today and in the plan's week must equal what a small
// script sums straight from the JSONL files, and the script's all-time
// totals must equal the generator's own manifest. Catches a repeated block
// counted twice, a dropped sub-agent file, a UTC day used for the local
// day, and a window that includes its end.
//
// The tree has the small standard shape by default; KESH_USAGE_PEER_SHAPE
// ("PROJECTS SESSIONS MB SEED", e.g. "40 2000 200 1") picks another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "wire/envelope.h"
#include "wire/topics_runtimes.h"

namespace kesh::cli {
namespace {

struct PeerSums {
  std::map<std::string, std::vector<int64_t>> today;
  std::map<std::string, std::vector<int64_t>> week;
  std::map<std::string, std::vector<int64_t>> all;
};
KESH_JSON_RECORD(PeerSums, KESH_F(today, "today"), KESH_F(week, "week"), KESH_F(all, "all"));

struct PeerManifestModel {
  int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
};
KESH_JSON_RECORD(PeerManifestModel, KESH_F(input, "input"), KESH_F(output, "output"),
                 KESH_F(cache_read, "cache_read"), KESH_F(cache_creation, "cache_creation"));
struct PeerManifest {
  std::map<std::string, PeerManifestModel> by_model;
};
KESH_JSON_RECORD(PeerManifest, KESH_F(by_model, "by_model"));

struct PeerSnapshot {
  json::Raw spend;
};
KESH_JSON_RECORD(PeerSnapshot, KESH_F(spend, "spend"));

std::string PeerRead(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<int64_t> Four(const wire::Tokens& t) {
  return {t.input, t.output, t.cache_read, t.cache_write};
}

TEST(UsagePeer, SpendMatchesASumOfTheTranscripts) {
  const char* shape_env = std::getenv("KESH_USAGE_PEER_SHAPE");
  const std::vector<std::string> shape = Fields(shape_env ? shape_env : "20 200 20 2");
  ASSERT_EQ(shape.size(), 4u);
  e2e::Home h;
  const std::string testdata = std::string(KESH_SOURCE_DIR) + "/src/cli/sessions/testdata";
  const Time now = Now();
  const std::string tomorrow = FormatDate(now + 24 * kHour);
  testing::ProgramResult gen =
      testing::RunProgram({"python3", testdata + "/make_claude_tree.py", h.home(), shape[0],
                           shape[1], shape[2], shape[3], "--end", tomorrow},
                          {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;

  // A usage cache whose weekly limit resets 36 hours from now.
  const Time reset = kesh::Truncate(now + 36 * kHour, kSecond);
  {
    std::ofstream(h.home() + "/.claude.json") << fmt::format(
        R"({{"cachedUsageUtilization": {{"fetchedAtMs": {}, "utilization": {{"limits": [
      {{"kind": "weekly_all", "percent": 10, "severity": "normal", "resets_at": "{}"}}]}}}}}})",
        UnixMilli(now), FormatRFC3339(reset));
  }
  const std::vector<std::string> tz = {"TZ=America/Los_Angeles"};
  testing::ProgramResult r = h.Kesh({"usage", "--json", "--no-refresh"}, "", tz);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = json::Decode<wire::Envelope>(r.out);
  ASSERT_TRUE(env) << env.error().text();
  auto snap = json::Decode<PeerSnapshot>(env->data.bytes);
  ASSERT_TRUE(snap) << snap.error().text();
  auto sp = json::Decode<wire::Spend>(snap->spend.bytes);
  ASSERT_TRUE(sp) << sp.error().text();

  std::vector<std::string> penv = {"PATH=/usr/bin:/bin"};
  penv.insert(penv.end(), tz.begin(), tz.end());
  testing::ProgramResult sum = testing::RunProgram(
      {"python3", testdata + "/sum_usage.py", h.home() + "/.claude/projects",
       std::to_string(UnixSeconds(reset))},
      penv);
  ASSERT_EQ(sum.exit_code, 0) << sum.err;
  auto peer = json::Decode<PeerSums>(sum.out);
  ASSERT_TRUE(peer) << peer.error().text();

  for (const auto& [window, want] :
       std::vector<std::pair<std::string, const std::map<std::string, std::vector<int64_t>>*>>{
           {"today", &peer->today}, {"week", &peer->week}}) {
    SCOPED_TRACE(window);
    std::map<std::string, std::vector<int64_t>> got;
    for (const wire::SpendRow& row : sp->by_model)
      if (row.runtime == "claude" && row.window == window) got[row.model] = Four(row.tokens);
    EXPECT_EQ(got, *want);
    EXPECT_FALSE(want->empty()) << "the tree holds no records in this window";
    std::vector<int64_t> total(4, 0);
    for (const auto& [m, t] : *want)
      for (size_t i = 0; i < 4; ++i) total[i] += t[i];
    bool found = false;
    for (const wire::SpendRow& row : sp->totals_by_runtime) {
      if (row.runtime != "claude" || row.window != window) continue;
      found = true;
      EXPECT_EQ(Four(row.tokens), total);
    }
    EXPECT_TRUE(found);
  }

  auto manifest = json::Decode<PeerManifest>(PeerRead(h.home() + "/synth-manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().text();
  std::map<std::string, std::vector<int64_t>> made;
  for (const auto& [model, m] : manifest->by_model)
    made[model] = {m.input, m.output, m.cache_read, m.cache_creation};
  EXPECT_EQ(peer->all, made);
}

}  // namespace
}  // namespace kesh::cli
