// The sessions step: every agent session of the shape planned (runtime,
// model, repository, agent, times, folder, texts), with its transcript
// files and how many usage records each holds. All draws come from the main
// source, on the calling thread.

#include <algorithm>

#include "base/path.h"
#include "base/time.h"
#include "claudetx/scanner.h"
#include "statefixture/gen.h"
#include "statefixture/text.h"

namespace kesh::statefixture::internal {
namespace {

constexpr std::string_view kClaudeModels[] = {"claude-opus-4-8", "claude-sonnet-4-7",
                                              "claude-haiku-4-6"};
constexpr std::string_view kCodexModel = "gpt-5.5-codex";

}  // namespace

std::string ProjectFolder(const Layout& l, const std::string& cwd) {
  return path::Join(l.ClaudeProjects, claudetx::ProjectSlug(cwd));
}

Status Gen::PlanSessions() {
  const int64_t n = s.Sessions;
  ses.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    Sess x;
    x.native = UUID(r);
    const size_t model = static_cast<size_t>(r.Below(3));
    x.runtime = kClaudeRuntime;
    x.model = kClaudeModels[model];
    if (r.Float() < s.CodexShare) {
      x.runtime = kCodexRuntime;
      x.model = kCodexModel;
    }
    x.repo = static_cast<size_t>(r.Below(repos.size()));
    const bool live = i >= n - s.LiveSessions;
    const bool bound = live || r.Float() < s.BoundShare;
    const Repo& repo = repos[x.repo];
    if (bound && !repo.agents.empty()) x.agent = repo.agents[r.Below(repo.agents.size())];
    const Duration d = Span();
    if (!live) {
      x.start = now - SpanLength() + Within(d);
      x.end = x.start + d;
    } else {
      x.live = true;
      x.start = now - (10 + r.Range(0, 169)) * kMinute;
      x.end = now - (1 + r.Range(0, 4)) * kMinute;
    }
    x.start = Truncate(x.start, kSecond);
    x.end = Truncate(x.end, kSecond);
    x.cwd = r.Below(4) == 0 ? path::Join(repo.dir, "src") : repo.dir;
    x.brief = Txt("session_brief", true);
    if (r.Below(3) != 0) x.goal = Txt("session_goal", false);
    ses.push_back(std::move(x));
  }
  std::stable_sort(ses.begin(), ses.end(),
                   [](const Sess& a, const Sess& b) { return a.start < b.start; });
  for (size_t i = 0; i < ses.size(); ++i) {
    if (ses[i].live) live.push_back(i);
    if (ses[i].runtime == kClaudeRuntime) claude.push_back(i);
  }
  for (size_t p = 0; p < live.size(); ++p) {
    Sess& x = ses[live[p]];
    if (static_cast<int64_t>(p) < s.WaitingSessions) {
      x.waiting = true;
      x.question = Question();
    }
    if (static_cast<int64_t>(p) >= static_cast<int64_t>(live.size()) - s.MCPHelpers) {
      x.mcp = true;
      mcp.push_back(live[p]);
    }
  }
  for (size_t i = 0; i < ses.size(); ++i) {
    Sess& x = ses[i];
    TFile f;
    f.brief = x.brief;
    if (x.runtime == kCodexRuntime) {
      f.path = path::Join(l.CodexSessions, FormatLayout(x.start, "2006"),
                          FormatLayout(x.start, "01"), FormatLayout(x.start, "02"),
                          "rollout-" + FormatLayout(x.start, "2006-01-02T15-04-05") + "-" +
                              x.native + ".jsonl");
    } else {
      f.path = path::Join(ProjectFolder(l, x.cwd), x.native + ".jsonl");
    }
    x.files.push_back(std::move(f));
    files.push_back({i, 0});
  }
  if (claude.empty() && s.Files > s.Sessions)
    return Fail(Error(Code::kInvalidArgument,
                      "sidechain files need Claude sessions; codex_share leaves none"));
  for (int64_t k = s.Sessions; k < s.Files; ++k) {
    const size_t at = claude[r.Below(claude.size())];
    Sess& x = ses[at];
    TFile f;
    f.thread = Hex(r, 16);
    f.path = path::Join(ProjectFolder(l, x.cwd), x.native, "subagents",
                        "agent-" + f.thread + ".jsonl");
    f.brief = Text(r, 40, 240, true);
    x.files.push_back(std::move(f));
    files.push_back({at, x.files.size() - 1});
  }
  const int64_t nf = static_cast<int64_t>(files.size());
  for (int64_t i = 0; i < nf; ++i) {
    ses[files[i].sess].files[files[i].file].lines =
        s.UsageRecords / nf + (i < s.UsageRecords % nf ? 1 : 0);
  }
  return Ok();
}

}  // namespace kesh::statefixture::internal
