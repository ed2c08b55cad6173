#include "cli/sessions/watch.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/strings.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "repos/keep_out.h"

namespace kesh::cli {

namespace {

// The topic's stored words as a reader says them: "daemon_not_running" is
// "daemon not running", a source id its label.
std::string Words(std::string_view stored) { return ReplaceAll(stored, "_", " "); }

std::string SourceWords(std::string_view id, const wire::Watch& w) {
  for (const wire::Source& s : w.sources)
    if (s.id == id && !s.label.empty()) return s.label;
  return std::string(id);
}

std::string KindWords(std::string_view kind) {
  if (kind == "transcript_tree") return "transcript folder";
  return Words(kind);
}

}  // namespace

std::string WatchText(const wire::Watch& w) {
  std::string text = ZoneLegend() + "\n\n";
  text += "SOURCES · disconnected is a property of a source, never of one session\n";
  TextTable sources(stdout, {"SOURCE", "KIND", "STATE", "SINCE", "SESSIONS", "LIVE", "WHAT IT MEANS"});
  for (const wire::Source& s : w.sources) {
    // The app's own link to the daemon: this verb reads no link.
    if (s.kind == "link") continue;
    sources.Row({s.label.empty() ? s.id : s.label, KindWords(s.kind), Words(s.state), Stamp(s.since),
                 std::to_string(s.sessions), std::to_string(s.live), Truncate(s.detail, 78)});
  }
  text += sources.Take();
  text += fmt::format("\nBLIND PERIODS · {} in the last {} · {} not watched\n", w.blind_total,
                      Dur(w.retention_s), Dur(w.blind_s));
  if (w.blind_periods.empty()) {
    text += "  none on file.\n";
  } else {
    TextTable periods(stdout, {"FROM", "TO", "FOR", "CAUSE", "SOURCE", "WHAT IT MEANS"});
    for (const wire::BlindPeriod& p : w.blind_periods) {
      // A period with no record of its start has no length to give: 0s
      // there would say it lasted no time at all.
      periods.Row({p.unbounded ? "(before any record)" : Stamp(p.from), p.ongoing ? "still blind" : Stamp(p.to),
                   p.unbounded ? "not known" : Dur(p.duration_s), Words(p.cause),
                   p.source.empty() ? "—" : SourceWords(p.source, w),
                   Truncate(p.detail, 90)});
    }
    text += periods.Take();
  }
  text += "\nWHAT KESH CAN DETECT\n";
  for (const std::string& s : w.detectable) text += "  · " + s + "\n";
  text += "WHAT IT CANNOT\n";
  for (const std::string& s : w.undetectable) text += "  · " + s + "\n";
  return text;
}

WatchFlags DefineWatchFlags(FlagSet& flags) {
  WatchFlags f;
  f.as_json = flags.Bool("json", false, "emit the watch topic as JSON");
  f.utc = flags.Bool("utc", false, "print times in UTC instead of the local zone");
  f.no_refresh = flags.Bool("no-refresh", true, "do not refresh the Claude usage cache first");
  return f;
}

int RunWatch(const std::vector<std::string>& args) {
  FlagSet flags("watch", stderr);
  const WatchFlags f = DefineWatchFlags(flags);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;
  SetUTCDisplay(*f.utc);
  outputs::SetStayOut(true);
  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(!*f.no_refresh);
  // The one write of this verb: a gap no daemon watched is on file from now.
  one->engine().BlindPeriods().StartWatching(Now());
  const Time now = Now();
  const wire::Snapshot snap = one->engine().Snapshot(now);
  const wire::Watch empty;
  const wire::Watch* w = snap.Get<wire::Watch>();
  if (w == nullptr) w = &empty;
  int code = 0;
  if (*f.as_json) {
    code = EmitTopic("watch", *w);
  } else {
    const std::string text = FitLines(WatchText(*w), OutputColumns());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  one->Close();
  return code;
}

}  // namespace kesh::cli
