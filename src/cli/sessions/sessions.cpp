#include "cli/sessions/sessions.h"

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/strings.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "integrate/hook_entries.h"
#include "cli/common/roster_lines.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "cli/sessions/tokens_cell.h"
#include "config/config.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "repos/keep_out.h"

namespace kesh::cli {

namespace {

int64_t TokenSum(const wire::Tokens& t) {
  return t.input + t.output + t.cache_read + t.cache_write;
}

void Out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Agent id -> the name a person knows it by, as `kesh agents` and `kesh work`
// write it; a name two agents share keeps its scope ("builder@octo-hello").
std::map<std::string, std::string> AgentNames(const wire::Snapshot& snap) {
  std::map<std::string, std::string> names;
  const wire::Agents* agents = snap.Get<wire::Agents>();
  if (agents == nullptr) return names;
  std::map<std::string, int> uses;
  for (const wire::Agent& a : agents->agents) ++uses[a.name];
  for (const wire::Agent& a : agents->agents) {
    if (a.name.empty()) continue;
    const std::string scope = registry::SplitAgentID(a.id).second;
    names[a.id] = uses[a.name] > 1 && !scope.empty() ? a.name + "@" + scope : a.name;
  }
  return names;
}

std::string AgentShown(const std::map<std::string, std::string>& names, const std::string& id) {
  if (id.empty()) return "ad-hoc";
  if (auto it = names.find(id); it != names.end()) return it->second;
  // An agent the topic does not list: its name as the id spells it.
  const std::string name = registry::SplitAgentID(id).first;
  return name.empty() ? id : name;
}

}  // namespace

std::string WindowLine(const wire::Sessions& t) {
  if (t.window > 0 && t.rows < t.total) {
    return fmt::format(
        "{} rows on the wire, {} of them hidden ones (the window is {} per half — `--all` for "
        "every row)",
        t.rows, t.hidden_rows, t.window);
  }
  return fmt::format("all {} rows on the wire", t.rows);
}

std::string HiddenBreakdown(const wire::Sessions& t) {
  if (t.hidden == 0) return "nothing is hidden.";
  std::vector<std::string> parts;
  for (const wire::ReasonCount& r : t.hidden_by_reason) {
    parts.push_back(fmt::format("{} {}", r.count, r.reason));
  }
  return "hidden: " + Join(std::span<const std::string>(parts), "; ") + ".";
}

SessionsFlags DefineSessionsFlags(FlagSet& flags) {
  SessionsFlags f;
  f.as_json = flags.Bool("json", false, "emit the sessions topic as JSON");
  f.utc = flags.Bool("utc", false, "print times in UTC instead of the local zone");
  f.no_refresh = flags.Bool("no-refresh", false, "do not refresh the Claude usage cache first");
  f.live = flags.Bool("live", false, "only sessions that have not ended");
  f.limit = flags.Int("limit", 25, "how many rows to print (0 = every row received)");
  f.all = flags.Bool("all", false, "ask for the whole history instead of the wire window");
  f.hidden = flags.Bool("hidden", false,
                        "print the HIDDEN sessions instead — finished, quiet, nothing pending");
  f.both = flags.Bool("shown-and-hidden", false, "print both, shown first");
  return f;
}

int RunSessions(const std::vector<std::string>& args) {
  FlagSet flags("sessions", stderr);
  const SessionsFlags f = DefineSessionsFlags(flags);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;
  SetUTCDisplay(*f.utc);
  outputs::SetStayOut(true);

  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(!*f.no_refresh);
  if (*f.all) one->engine().SetSessionWindow(0);
  const Time now = Now();
  const wire::Snapshot snap = one->engine().Snapshot(now);
  const wire::Sessions empty;
  const wire::Sessions* topic = snap.Get<wire::Sessions>();
  if (*f.as_json) {
    Result<std::string> data = TopicJSON(snap.sessions);
    if (!data) return EmitEncoded(Fail(data.error()));
    return Emit(TopicEnvelope(wire::Sessions::kTopic, json::Raw::Trusted(std::move(*data)), now));
  }
  if (topic == nullptr) topic = &empty;

  // --live keeps every session that has not ended, a hidden one too: an
  // interactive session quiet after its turn is hidden, yet still open.
  std::vector<const wire::Session*> chosen;
  for (const wire::Session& s : topic->sessions) {
    if (!*f.both && !(*f.live && !*f.hidden) && s.visibility.shown == *f.hidden) continue;
    if (*f.live && !IsZero(s.ended_at)) continue;
    chosen.push_back(&s);
  }
  const size_t m = chosen.size();
  const size_t n =
      *f.limit >= 1 && static_cast<uint64_t>(*f.limit) < m ? static_cast<size_t>(*f.limit) : m;

  // Every line fits the width the table is fitted to, wrapped at blanks.
  const size_t width = OutputColumns();
  std::string text = ZoneLegend() + "\n\n";
  text += HangingLines("SESSIONS · ",
                       fmt::format("{} shown · {} hidden · {} known · {} live · {}", topic->shown, topic->hidden,
                                   topic->total, topic->live, WindowLine(*topic)),
                       width, " · ");
  text += HangingLines("  ", "shown = running, or with something pending. " + HiddenBreakdown(*topic), width);
  text += HangingLines("  ", topic->rule + " · an unbound session is ad-hoc, which is normal, not an error", width);
  // The table fits the terminal: the widest columns are cut first, then the
  // least needed left out (named under the table); the id always stays.
  const std::map<std::string, std::string> agent_names = AgentNames(snap);
  std::vector<std::vector<std::string>> rows = {{"ID", "RUNTIME", "AGENT", "BOUND BY", "FOUND BY", "STATE", "SHOWN",
                                                 "MODEL", "STARTED", "ENDED", "REASON", "THREADS", "TOKENS", "CWD"}};
  bool threads = false;
  // A session whose transcript lies before the window shows its tokens as
  // not counted: the daemon never read them, so a 0 there would be untrue.
  const Duration window = config::Load().Retention;
  const Time horizon = now - window;
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = one->engine().Reg()) reg = r->Model().Snapshot();
  int64_t not_counted = 0;
  auto tokens = [&](const wire::Session& s) {
    const registry::Session* rec = reg ? reg->FindSession(s.id.str()) : nullptr;
    std::string cell = TokensCell(s.tokens, rec != nullptr ? rec->TranscriptPath : "", horizon);
    if (cell == kNotCounted) ++not_counted;
    return cell;
  };
  for (size_t i = 0; i < n; ++i) {
    const wire::Session& s = *chosen[i];
    threads |= !s.rare->threads.empty();
    rows.push_back({s.id.str(), s.key.runtime, AgentShown(agent_names, s.agent.value_or("").str()), s.bound_by, s.discovery,
                    s.status.state, s.visibility.shown ? "shown" : "hidden",
                    s.model.value_or("").empty() ? "unavailable" : *s.model, Stamp(s.started_at), Stamp(s.ended_at),
                    s.end_reason.value_or("").empty() ? "—" : *s.end_reason, std::to_string(s.rare->threads.size()),
                    tokens(s), ShortPath(s.cwd)});
  }
  // Per column, {the width it may be cut to (0: never cut), its rank when
  // columns are left out (lowest first; 0: never)}. A path is cut at its
  // start, where it is least telling.
  static const std::vector<FitColumn> kFit = {
      {0, 0} /* ID */,       {0, 9} /* RUNTIME */,  {10, 12} /* AGENT */,  {0, 4} /* BOUND BY */,
      {10, 3} /* FOUND BY */, {12, 13} /* STATE */,  {0, 2} /* SHOWN */,    {12, 8} /* MODEL */,
      {0, 10} /* STARTED */, {0, 6} /* ENDED */,    {10, 5} /* REASON */,  {0, 1} /* THREADS */,
      {0, 7} /* TOKENS */,   {16, 11, true} /* CWD */};
  const FittedTable fitted = FitToWidth(rows, kFit, width);
  TextTable table(stdout, fitted.rows[0]);
  for (size_t i = 1; i < fitted.rows.size(); ++i) table.Row(fitted.rows[i]);
  text += table.Take();
  if (!fitted.left_out.empty()) {
    text += HangingLines("  left out to fit the width: ",
                         Join(std::span<const std::string>(fitted.left_out), ", ") +
                             " (a wider terminal, COLUMNS or --json shows them)",
                         width);
  }
  if (not_counted > 0) text += NotCountedNote(not_counted, window);
  if (m == 0 && !*f.hidden && !*f.both && topic->hidden > 0) {
    // With --all the whole history is what was read: pointing at it again
    // would name a flag already given.
    text += HangingLines("  nothing is shown: ",
                         fmt::format("`kesh sessions --hidden` lists the {} hidden {}{}",
                                     topic->hidden, topic->hidden == 1 ? "session" : "sessions",
                                     *f.all ? "" : " (`--all` for the whole history)"),
                         width);
  }
  if (n < m) {
    text += fmt::format("  … {} more of the {} received (--limit 0 to print them all)\n", m - n, m);
  }
  text += "\n  the state on each row is the daemon's, with its evidence:\n";
  // Wrapped under their column.
  for (size_t i = 0; i < n; ++i) {
    const wire::Session& s = *chosen[i];
    text += HangingLines(fmt::format("    {:<16} {:<13} ", s.id, s.status.state), EvidenceLine(s.status.evidence),
                         width, " · ");
    const std::string why = s.visibility.shown_because.str() + s.visibility.hidden_because.str();
    if (!why.empty()) {
      text += HangingLines(fmt::format("    {:<16} {:<13} ", "", s.visibility.shown ? "shown:" : "hidden:"), why,
                           width);
    }
    for (const wire::BlindRef& b : s.rare->blind) {
      text += HangingLines(fmt::format("    {:<16} {:<13} ", "", "blind:"),
                           fmt::format("Kesh was not watching {} → {} ({}): anything that happened then was not "
                                       "seen",
                                       Stamp(b.from), Stamp(b.to), b.cause),
                           width);
    }
  }
  if (threads) {
    text += "\nTHREADS · subagents; never channels of their own\n";
    std::vector<std::vector<std::string>> trows = {{"SESSION", "THREAD", "STATE", "STARTED", "ENDED", "TOKENS", "BRIEF"}};
    for (size_t i = 0; i < n; ++i) {
      for (const wire::Thread& th : chosen[i]->rare->threads) {
        trows.push_back({chosen[i]->id.str(), th.id, th.state, Stamp(th.started_at), Stamp(th.ended_at),
                         Comma(TokenSum(th.tokens)), Truncate(th.brief, 60)});
      }
    }
    // SESSION and THREAD stay; ENDED, TOKENS, BRIEF, STARTED, STATE give way in turn.
    static const std::vector<FitColumn> kThreadFit = {{0, 0}, {12, 0}, {10, 5}, {0, 4}, {0, 1}, {0, 2}, {12, 3}};
    const FittedTable ft = FitToWidth(trows, kThreadFit, width);
    TextTable tt(stdout, ft.rows[0]);
    for (size_t i = 1; i < ft.rows.size(); ++i) tt.Row(ft.rows[i]);
    text += tt.Take();
  }
  text += "\n" + HookHint(one->engine().BlindPeriods().HooksStatus());
  Out(text);
  std::fflush(stdout);
  one->Close();
  return 0;
}

}  // namespace kesh::cli
