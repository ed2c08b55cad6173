#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "forge/pr_records.h"
#include "outputs/horizon.h"
#include "outputs/state/references.h"
#include "outputs/state/state_ops.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

const Time kKeepT0 = FromCivil(2026, 3, 2, 10, 0);
constexpr std::string_view kPlanDetail = "published with `mo plan save`";

// Random steps over one state and its inputs: records added, replaced and
// removed, files made, rewritten and deleted, marks, receipts, session
// facts and the clock moving. After each step a build through the keep
// must equal a fresh build of the same inputs.
class KeepWalk {
 public:
  explicit KeepWalk(uint32_t seed) : rng_(seed) {
    for (int f = 0; f < 3; ++f) folders_.push_back(dir_.Sub("f" + std::to_string(f)));
    for (int i = 0; i < 14; ++i) {
      const char* ext = i % 3 == 0 ? ".html" : i % 3 == 1 ? ".md" : ".go";
      names_.push_back((i % 2 == 0 ? "docs/r" : "n") + std::to_string(i) + ext);
    }
    for (int i = 0; i < 4; ++i) names_.push_back("plans/p" + std::to_string(i) + "/plan.md");
    for (int i = 0; i < 5; ++i) prs_.push_back("https://github.com/octo/app/pull/" + std::to_string(i + 1));
    s_.PRDiscoveries.emplace();
    s_.PRs.emplace();
    s_.PRAlias.emplace();
    if (!s_.Reviewed) s_.Reviewed.emplace();
    if (!s_.Verdicts) s_.Verdicts.emplace();
    if (!s_.Announced) s_.Announced.emplace();
    if (!s_.Detected) s_.Detected.emplace();
    in_.Now = kKeepT0 + kHour;
    in_.Caps = {4, 3};
    in_.LocalName = "owner";
    in_.Blind = [](Time at, const std::string& source) {
      std::vector<wire::BlindRef> got;
      if (UnixSeconds(at) % 3 == 0) {
        got.push_back(wire::BlindRef{.id = source + "@" + std::to_string(UnixSeconds(at) % 7),
                                     .from = at});
      }
      return got;
    };
    in_.DeclaredAgentsByRepository["remote:github.com/octo/app"]["builder"] = {"agt_b"};
  }

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string Session() { return "ses_" + std::to_string(Pick(4)); }
  std::string Folder() { return folders_[static_cast<size_t>(Pick(static_cast<int>(folders_.size())))]; }
  std::string Name() { return names_[static_cast<size_t>(Pick(static_cast<int>(names_.size())))]; }
  Time At() { return kKeepT0 + Pick(5000) * kSecond; }
  std::string Ref(const std::string& folder) {
    int k = Pick(10);
    if (k < 2) return prs_[static_cast<size_t>(Pick(static_cast<int>(prs_.size())))];
    std::string name = Name();
    return k < 6 ? name : folder + "/" + name;
  }
  std::string Kind(const std::string& ref) {
    if (ref.starts_with("http")) return "pull_request";
    int k = Pick(4);
    return k == 0 ? "report" : k == 1 ? "document" : "file";
  }

  void Step() {
    int what = Pick(16);
    switch (what) {
      case 0:
      case 1:
      case 2: {  // an announcement, new or in the place of one
        auto a = std::make_shared<Announced>();
        a->Cwd = Folder();
        a->Ref = Ref(a->Cwd);
        a->Kind = Kind(a->Ref);
        a->Session = Pick(8) == 0 ? "" : Session();
        a->At = At();
        a->Source = "announce";
        if (Pick(3) == 0) a->Title = "Named " + std::to_string(Pick(9));
        if (Pick(3) == 0) a->Audience = Pick(2) == 0 ? "owner" : "someone";
        if (Pick(4) == 0) a->Summary = "Done. It works.";
        if (Pick(6) == 0) a->Supersedes = Name();
        a->ID = "a" + std::to_string(Pick(40));
        (*s_.Announced)[a->ID] = a;
        break;
      }
      case 3:
      case 4: {  // a detection
        auto d = std::make_shared<Detected>();
        d->Cwd = Folder();
        d->Ref = Ref(d->Cwd);
        if (!d->Ref.starts_with("http") && !d->Ref.starts_with("/")) d->Ref = d->Cwd + "/" + d->Ref;
        d->Kind = d->Ref.starts_with("http") ? "pull_request" : "file";
        d->Session = Session();
        d->At = At();
        d->ToolCallID = "c" + std::to_string(Pick(50));
        d->Tool = "Write";
        d->Thread = Pick(3) == 0 ? "t1" : "";
        d->DeclaredBy = Pick(2) == 0 ? "write" : "";
        if (d->Ref.find("/plans/") != std::string::npos && Pick(2) == 0) {
          d->DeclaredByDetail = std::string(kPlanDetail);
          d->Summary = "A plan.";
        }
        d->ID = ID(Resolve(d->Cwd, d->Ref));
        (*s_.Detected)["d" + std::to_string(Pick(40))] = d;
        break;
      }
      case 5: {  // a record goes
        if (Pick(2) == 0 && !s_.Announced->empty()) {
          auto it = s_.Announced->begin();
          std::advance(it, Pick(static_cast<int>(s_.Announced->size())));
          s_.Announced->erase(it->first);
        } else if (!s_.Detected->empty()) {
          auto it = s_.Detected->begin();
          std::advance(it, Pick(static_cast<int>(s_.Detected->size())));
          s_.Detected->erase(it->first);
        }
        break;
      }
      case 6:
      case 7: {  // a file made or rewritten
        std::string path = Folder() + "/" + Name();
        WriteFile(path, Pick(2) == 0 ? "# Title " + std::to_string(Pick(99)) + "\n"
                                     : "<html><head><title>T" + std::to_string(Pick(99)) +
                                           "</title></head></html>\n");
        break;
      }
      case 8:  // a file deleted
        ::unlink((Folder() + "/" + Name()).c_str());
        break;
      case 9:  // the clock moves: minutes, hours or days
        in_.Now = in_.Now + (Pick(3) == 0 ? Pick(72) * kHour : Pick(90) * kMinute);
        break;
      case 10: {  // a mark on a row of the last build, or one taken off
        if (last_ids_.empty()) break;
        std::string id = last_ids_[static_cast<size_t>(Pick(static_cast<int>(last_ids_.size())))];
        int k = Pick(4);
        if (k == 0) (*s_.Reviewed)[id] = in_.Now;
        if (k == 1) s_.Reviewed->erase(id);
        if (k == 2) {
          (*s_.Verdicts)[id] = std::make_shared<const Verdict>(
              Verdict{Pick(2) == 0 ? "approved" : "changes-requested", "owner", "", "", in_.Now});
        }
        if (k == 3) s_.Verdicts->erase(id);
        break;
      }
      case 11: {  // session facts
        std::string ses = Session();
        int k = Pick(4);
        if (k == 0) in_.Agent[ses] = "agt_" + std::to_string(Pick(3));
        if (k == 1) in_.Agent.erase(ses);
        if (k == 2) in_.Cwd[ses] = Folder();
        if (k == 3) in_.ThreadAgent[ses + "|t1"] = Pick(2) == 0 ? "" : "agt_t";
        break;
      }
      case 12: {  // a receipt of an announce call
        AnnounceCall r{Session(), "", "call" + std::to_string(Pick(30)), "announce", Pick(9), At()};
        if (Pick(4) == 0 && !in_.Receipts.empty()) {
          in_.Receipts[static_cast<size_t>(Pick(static_cast<int>(in_.Receipts.size())))] = r;
        } else {
          in_.Receipts.push_back(r);
        }
        break;
      }
      case 13: {  // the forge: a discovery or an answer
        std::string url = prs_[static_cast<size_t>(Pick(static_cast<int>(prs_.size())))];
        if (Pick(2) == 0) {
          PRDiscovery d;
          d.RepositoryID = d.HeadRepositoryID = "remote:github.com/octo/app";
          d.Head = (Pick(2) == 0 ? "builder/" : "other/") + std::to_string(Pick(5));
          d.Title = "Change " + std::to_string(Pick(9));
          d.CreatedAt = At();
          (*s_.PRDiscoveries)[url] = std::make_shared<const PRDiscovery>(d);
        } else {
          PRState p;
          p.URL = url;
          int k = Pick(3);
          p.State = k == 0 ? "open" : k == 1 ? "merged" : "closed";
          p.Title = Pick(2) == 0 ? "" : "Forge title";
          (*s_.PRs)[url] = std::make_shared<const PRState>(p);
        }
        break;
      }
      case 14: {  // a plan save
        if (!s_.PlanSaves) s_.PlanSaves.emplace();
        int p = Pick(4);
        std::string slug = "p" + std::to_string(p);
        if (Pick(3) == 0) {
          s_.PlanSaves->erase(slug);
        } else {
          PlanSave save{slug, "", Session(), "", "call_p", "Bash", 2, At()};
          (*s_.PlanSaves)[slug] = std::make_shared<const PlanSave>(save);
        }
        break;
      }
      default:  // nothing changes
        break;
    }
    Publish(s_);
  }

  // The kept build and a fresh one; fails the test, with the first row
  // that differs, unless they are the same.
  void Compare(const std::string& where) {
    HorizonBuild fresh = BuildOverHorizon(s_, in_);
    HorizonBuild kept = BuildOverHorizon(s_, in_, &keep_);
    last_ids_.clear();
    for (const auto& r : fresh.rows) last_ids_.push_back(r.id);
    ASSERT_EQ(kept.rows.size(), fresh.rows.size()) << where;
    for (size_t i = 0; i < fresh.rows.size(); ++i) {
      ASSERT_TRUE(kept.rows[i] == fresh.rows[i]) << where << ": row " << i << " " << fresh.rows[i].id;
    }
    ASSERT_TRUE(kept.topic == fresh.topic) << where;
    ASSERT_TRUE(kept.pending == fresh.pending) << where;
  }

  HorizonKeep& Keep() { return keep_; }

 private:
  std::mt19937 rng_;
  TempDir dir_;
  std::vector<std::string> folders_, names_, prs_;
  std::vector<std::string> last_ids_;
  State s_ = NewState();
  Inputs in_;
  HorizonKeep keep_;
};

TEST(HorizonKeep, KeptBuildEqualsAFreshBuildOverRandomSteps) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    KeepWalk walk(seed);
    size_t kept = 0;
    for (int step = 0; step < 250; ++step) {
      walk.Step();
      walk.Compare("step " + std::to_string(step));
      if (::testing::Test::HasFatalFailure()) return;
      kept += walk.Keep().KeptLast();
    }
    // The walk went through kept rows, not only fresh ones.
    EXPECT_GT(kept, 0u);
  }
}

TEST(HorizonKeep, NothingChangedBuildsNoRow) {
  KeepWalk walk(9);
  for (int step = 0; step < 120; ++step) walk.Step();
  walk.Compare("first");
  ASSERT_GT(walk.Keep().BuiltLast(), 0u);
  walk.Compare("again");
  EXPECT_EQ(walk.Keep().BuiltLast(), 0u);
  EXPECT_GT(walk.Keep().KeptLast(), 0u);
}

}  // namespace
}  // namespace kesh::outputs
