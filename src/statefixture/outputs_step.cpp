// The outputs step: announced outputs, some reviewed, stored in one write
// of the outputs store, with the documents they point to written into the
// synthetic repositories.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/path.h"
#include "forge/pr_address.h"
#include "outputs/state/state_ops.h"
#include "outputs/store.h"
#include "outputs/titles.h"
#include "statefixture/gen.h"
#include "statefixture/text.h"

namespace kesh::statefixture::internal {
namespace {

// One output decided in the planning loop and held until the single store update.
struct Plan {
  outputs::Announced rec;
  Time reviewed{};  // zero: stays unreviewed
};

}  // namespace

// A session drawn from all of them, or from those started in the last 20
// hours (the last session when none did).
static const Sess& SessionNear(Gen& g, bool recent) {
  if (!recent) return g.ses[g.r.Below(g.ses.size())];
  const Time cut = g.now - 20 * kHour;
  // Relies on ses being sorted by start, and on it not being empty. The search finds the first
  // session started strictly after the cut: with now at 12:00, one that started at 16:00 the day
  // before is not recent.
  auto it = std::upper_bound(g.ses.begin(), g.ses.end(), cut,
                             [](Time t, const Sess& x) { return t < x.start; });
  size_t from = it == g.ses.end() ? g.ses.size() - 1 : static_cast<size_t>(it - g.ses.begin());
  return g.ses[from + g.r.Below(g.ses.size() - from)];
}

// Plans every output first, writing the documents as it goes, then stores the records together.
// The draws from r form one sequence, so adding, dropping or moving one changes everything drawn
// after it.
Status Gen::Outputs() {
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<outputs::Store> store, outputs::Store::Open(l.StateDir));
  const int64_t n = s.Outputs, R = s.OutputsRecentUnreviewed;
  // Capped so that the R recent outputs stay unreviewed: 40 outputs at a share of 0.5 ask for 20
  // reviews, but with 30 recent ones only 10 remain.
  int64_t budget = std::min<int64_t>(std::llround(static_cast<double>(n) * s.OutputsReviewedShare),
                                     n - R);
  std::map<std::string, int64_t> pulls;
  std::vector<Plan> plans;
  plans.reserve(static_cast<size_t>(std::max<int64_t>(0, n)));
  for (int64_t i = 0; i < n; ++i) {
    const Sess* x = nullptr;
    // Among the recent outputs, indexes 0, 3, 6 and so on go to helper sessions, if there are any;
    // with two helpers these take sessions 0, 1, 0 of mcp.
    if (i < R && !mcp.empty() && i % 3 == 0) {
      x = &ses[mcp[static_cast<size_t>(i) % mcp.size()]];
    } else {
      x = &SessionNear(*this, i < R);
    }
    const Repo& repo = repos[x->repo];
    const Time at =
        x->start + Duration{r.Range(0, (x->end - x->start).count())};
    Plan p;
    outputs::Announced& a = p.rec;
    if (r.Float() < s.PullRequestShare) {
      const int64_t num = ++pulls[repo.name];
      a.Kind = "pull_request";
      a.Ref = fmt::format("https://github.com/{}/{}/pull/{}", kOrganisation, repo.name, num);
    } else {
      a.Kind = r.Below(3) == 0 ? "report" : "document";
      // The loop index keeps the file names distinct, as in document-0007.md for i = 7.
      a.Ref = fmt::format("docs/notes/{}-{:04d}.md", a.Kind, i);
      const std::string head = Text(r, 20, 60, false);
      const std::string body = Text(r, 300, 1500, true);
      KESH_TRY(WriteFile(path::Join(repo.dir, a.Ref), "# " + head + "\n\n" + body + "\n"));
    }
    a.Title = Txt("output_title", false);
    outputs::CappedSummary sum = outputs::CapSummary(Txt("output_summary", true));
    a.Summary = std::move(sum.text);
    a.SummaryCut = sum.cut;
    // Needs Ref to be final, as the ID is derived from it; the ID keys both the announced and the
    // reviewed map.
    a.ID = outputs::ID(outputs::ResolveRef(repo.dir, a.Ref));
    // Reviews go to the first outputs after the recent ones until the budget is spent. Each falls
    // 10 to 609 minutes after the announcement, or one minute before now if that would lie in the
    // future.
    if (i >= R && budget > 0) {
      p.reviewed = at + (10 + r.Range(0, 599)) * kMinute;
      if (p.reviewed > now) p.reviewed = now - kMinute;
      --budget;
    }
    a.Agent = x->agent;
    a.Session = x->id;
    a.NativeSession = x->native;
    a.Runtime = x->runtime;
    a.SessionSource = "env";
    a.Cwd = repo.dir;
    a.At = at;
    a.Source = x->mcp ? "mcp" : "cli";
    plans.push_back(std::move(p));
  }
  Status st = store->UpdateFor(nullptr, [&](outputs::State& state) {
    if (!state.Announced) state.Announced.emplace();
    for (const Plan& p : plans) {
      (*state.Announced)[p.rec.ID] = std::make_shared<const outputs::Announced>(p.rec);
      state.Mark("announced", p.rec.ID);
      if (!IsZero(p.reviewed)) {
        if (!state.Reviewed) state.Reviewed.emplace();
        (*state.Reviewed)[p.rec.ID] = p.reviewed;
        state.Mark("reviewed", p.rec.ID);
      }
    }
  });
  (void)store->Close();
  // The update's status is the step's result; an error from closing is dropped.
  return st;
}

}  // namespace kesh::statefixture::internal
