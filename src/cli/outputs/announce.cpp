/*
 * Turns the command line of kesh announce into one recorded deliverable and tells the caller what
 * was kept of it. RunAnnounce first moves the flags to the front with ReorderAnnounce, parses
 * them, checks the kind and the reference, and then calls selfreport::Announce. The record that
 * comes back, not the typed arguments, feeds the report, either as JSON or as text put together
 * from the sentence helpers. Those helpers return text and print nothing, and several return an
 * empty string when they have nothing to say.
 */
#include "cli/outputs/announce.h"

#include <unistd.h>

#include <cstdio>
#include <set>

#include "base/json_record.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "cli/common/terminal.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "outputs/horizon.h"
#include "outputs/state/internal/records_json.h"
#include "selfreport/announce.h"
#include "selfreport/nudges.h"

namespace kesh::cli {

namespace {

// The 600 is written out here, while KeptLines prints selfreport::kSummaryCap, so a change of the
// cap has to be made in this text too.
constexpr std::string_view kAnnounceUsage =
    R"(kesh announce <kind> <ref> [--title …] [--what …] [--summary …] [--version …] [--agent …]

  kind   document | report | pr | commit | file
  ref    a path (relative to this directory is fine) or, for a pr, its URL

  --what     two to four words for what kind of thing this is: a brief, a diagnosis, a screenshot, an architecture review. Shown beside the kind.
  --summary  one or two sentences on what the reader will find — your words about it, never the document. Shown on the card your owner reads before opening the file.
             Longer than 600 characters is cut at the last sentence end
             before the cap, and this command says so.

Declares a deliverable to Kesh. The announcement is checked against the
tool calls Kesh saw in the session's transcript:

  announced_and_detected   you said so and Kesh saw it
  announced_only           you said so and Kesh CANNOT see it — shown, never hidden

--agent names the agent making the announcement. That is the third binding
path: it works even when nobody set KESH_AGENT and no hook fired.
)";

// Flags that take a value. ReorderAnnounce and the parser both read this set, and they have to
// agree: a flag missing here would lose its value to the positional words and then be refused as
// unknown. The json and help flags are left out because they take no following word.
const std::set<std::string, std::less<>>& ValueFlags() {
  static const std::set<std::string, std::less<>> kFlags = {
      "title", "version", "agent", "session", "for", "summary", "what", "supersedes", "conflicts", "why"};
  return kFlags;
}

// The record as the verb's JSON form: every key, and the cut summary's facts.
struct AnnouncedJSON {
  // The record's own keys are written at the top level, beside the two below. Those two disappear
  // from the output when the summary was not cut, as false and 0 count as empty.
  outputs::Announced rec;
  bool summary_cut = false;
  int64_t summary_kept_chars = 0;
};
KESH_JSON_RECORD(AnnouncedJSON, KESH_INLINE(rec), KESH_F(summary_cut, "summary_cut", json::kOmitEmpty),
                 KESH_F(summary_kept_chars, "summary_kept_chars", json::kOmitEmpty));

}  // namespace

// Lets flags stand after the kind and the reference, although the parser stops at the first
// positional word. For example, report a.md --what "a brief" becomes --what "a brief" report a.md.
// The order within the flags and within the positional words is kept.
std::vector<std::string> ReorderAnnounce(const std::vector<std::string>& args) {
  std::vector<std::string> flags, positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (HasPrefix(w, "-")) {
      flags.push_back(w);
      std::string_view name = w;
      while (HasPrefix(name, "-")) name.remove_prefix(1);
      // The next word moves along with its flag, even if it starts with a dash itself. A flag
      // written with = already holds its value, and one at the very end has none to take; the
      // parser reports that later.
      if (w.find('=') == std::string::npos && ValueFlags().contains(name) && i + 1 < args.size()) {
        flags.push_back(args[++i]);
      }
    } else {
      positional.push_back(w);
    }
  }
  flags.insert(flags.end(), positional.begin(), positional.end());
  return flags;
}

// The caller passes the names of the two inputs, so the hints can use the spelling its own user
// would type.
std::string KeptLines(const outputs::Announced& rec, const std::string& what_name,
                      const std::string& summary_name) {
  std::string out;
  if (!rec.What.empty()) {
    out += "  what     " + rec.What + "\n";
  } else {
    out += "  what     none kept — " + what_name +
           " names what kind of thing this is: \"a brief\"\n";
  }
  // The summary in the record is already the shortened one. Its length is counted in characters
  // rather than bytes, to be comparable with the cap.
  if (rec.SummaryCut) {
    out += "  summary  kept, cut to " + std::to_string(RuneCount(rec.Summary)) +
           " characters to fit the cap of " + std::to_string(selfreport::kSummaryCap) + ": " +
           rec.Summary + "\n";
  } else if (!rec.Summary.empty()) {
    out += "  summary  " + rec.Summary + "\n";
  } else {
    out += "  summary  none kept — " + summary_name + " tells your owner what they will find\n";
  }
  return out;
}

// Returns an empty string when there is nothing to warn about. A web address is accepted as it
// stands, and a pull request without one gets its own advice before the disk is looked at, since a
// path search could not help there.
std::string RefWarning(const std::string& kind, const std::string& ref, const std::string& folder) {
  if (HasPrefix(ref, "http")) return "";
  if (kind == "pull_request") {
    return "NOTE: Kesh has no address for the pull request you announced as " + ref +
           ". Announce again with its URL so your owner can open it, and so Kesh " +
           "can ask the forge whether it is still open.";
  }
  if (outputs::ResolveOnDisk(folder, ref).empty()) {
    return "NOTE: Kesh cannot find " + ref + " on disk from " + folder +
           " (it also checked sibling worktrees). If the file lives elsewhere, " +
           "announce again with the ABSOLUTE path so your owner gets a working link.";
  }
  return "";
}

// An empty result means no sub-agent was involved, and RunAnnounce then writes its ordinary agent
// line. Otherwise the text depends on whether the helper was credited; in both cases it says that
// the session keeps its own name.
std::string SubagentSentence(const outputs::Announced& rec) {
  if (rec.SubagentClaim.empty()) return "";
  if (!rec.CreditedAgent.empty()) {
    return "  agent    " + rec.Agent + " (credited: the call came from a helper launched as " +
           rec.SubagentClaim + " — the SESSION was not bound to it, and keeps its own name)\n";
  }
  return "  agent    " + rec.Agent + " (on the deliverable — the SESSION was NOT bound to it)\n" +
         "           the call came from a sub-agent (" + rec.SubagentClaim +
         "), and a sub-agent shares its\n" +
         "           parent's session id, so binding would have renamed the session it\n" +
         "           is running inside. Its work already appears there as a run of it.\n";
}

// Here how is the record's SessionSource, which holds a reason code when no session was found. A
// code not listed here gets the general sentence, so a new one still gives a readable line.
std::string UnresolvedSession(std::string_view how, std::string_view folder) {
  std::string why;
  if (how == "cwd_ambiguous") {
    why = "more than one live session works in " + ShortRef(folder) + ", so Kesh will not guess which one";
  } else if (how == "process_tree_ambiguous") {
    why = "two live sessions are as near this call in its process tree, so Kesh will not guess which one";
  } else if (how == "env_ended") {
    why = "the session this call's environment names has ended";
  } else {
    why = "Kesh could not tell which session this call came from";
  }
  return "not resolved: " + why +
         ". Name yours with --session <id> (`kesh sessions` lists them); until then the row shows "
         "as announced, unbound.";
}

// Empty unless the announcement was addressed to somebody, so the caller can append it without a
// check.
std::string HandoffSentence(const outputs::Announced& rec) {
  if (rec.Audience.empty()) return "";
  return "  addressed to " + rec.Audience + " — it is in this machine's review queue; " +
         "the deliverable itself reaches teammates when it is committed and pushed\n";
}

// Returns 0 when the announcement was made or help was shown, 1 when it was refused or failed, and
// 2 for a usage error. Error text goes to standard error, and the report to standard output.
int RunAnnounce(const std::vector<std::string>& args) {
  const std::vector<std::string> words = ReorderAnnounce(args);
  std::map<std::string, std::string> values;
  std::vector<std::string> conflicts;
  bool as_json = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!HasPrefix(w, "-") || w == "-" ) {
      positional.assign(words.begin() + static_cast<long>(i), words.end());
      break;
    }
    if (w == "--") {
      positional.assign(words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    std::string name = w.substr(w.find_first_not_of('-'));
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help wins as soon as it is reached, before the kind and the reference are asked for. Errors
    // in flags to its left are still reported first.
    if (name == "h" || name == "help") {
      Put(stderr, std::string(kAnnounceUsage));
      return 0;
    }
    if (name == "json") {
      // A bare --json, --json=true and --json=1 switch it on; another value, such as --json=false,
      // switches it off.
      as_json = !value || *value == "true" || *value == "1";
      continue;
    }
    if (!ValueFlags().contains(name)) {
      Put(stderr, UnknownFlagRefusal("kesh announce", w));
      return 2;
    }
    if (!value) {
      if (i + 1 >= words.size()) {
        Put(stderr, UsageRefusal("kesh announce", "flag needs an argument: " + w));
        return 2;
      }
      // Takes the next word whatever it looks like, just as ReorderAnnounce paired them: --title
      // --json gives the title "--json".
      value = words[++i];
    }
    // This flag may be repeated and its values add up, blank ones being dropped. With the other
    // flags the last value given replaces the earlier ones.
    if (name == "conflicts") {
      if (const std::string v(TrimSpace(*value)); !v.empty()) conflicts.push_back(v);
    } else {
      values[name] = *value;
    }
  }
  if (positional.size() < 2) {
    Put(stderr, UsageRefusal("kesh announce", "missing the kind and the reference"));
    return 2;
  }
  const std::optional<std::string> kind = selfreport::AnnounceKind(positional[0]);
  if (!kind) {
    Put(stderr, "kesh announce: " + Quote(positional[0]) +
                    " is not a kind (document | report | pr | commit | file)\n");
    return 2;
  }
  std::string ref;
  // A reference typed with unquoted spaces arrives as several words and is joined again: report my
  // notes.md gives "my notes.md".
  for (size_t i = 1; i < positional.size(); ++i) ref += (i > 1 ? " " : "") + positional[i];
  // Placed after the usage checks and before the first look at the disk, so a run that stops here
  // has parsed its arguments but recorded nothing.
  if (StopAfterParse()) return 0;

  // A document, report or file that is on no disk from here is nothing to
  // publish: recording it would count a document nobody can open.
  if (*kind == "document" || *kind == "report" || *kind == "file") {
    const std::string here = path::Getwd().value_or("");
    if (!HasPrefix(ref, "http") && outputs::ResolveOnDisk(here, ref).empty()) {
      Put(stderr, "kesh announce: Kesh cannot find " + ref + " on disk from " + here +
                      " (it also checked sibling worktrees), so nothing was announced. Announce it once "
                      "the file exists, with its absolute path or its URL.\n");
      return 1;
    }
  }
  const config::Config cfg = config::Load();
  const selfreport::AnnounceEnv env = selfreport::AnnounceEnvOf(cfg);
  selfreport::AnnounceArgs a;
  a.Kind = *kind;
  a.Ref = ref;
  // A flag that was not given reads as an empty string from the map, so the code below cannot tell
  // it from one given with an empty value.
  a.Title = values["title"];
  a.Summary = values["summary"];
  a.What = values["what"];
  a.Version = values["version"];
  a.Agent = values["agent"];
  a.Session = values["session"];
  a.Source = "announce";
  a.For = values["for"];
  a.Supersedes = values["supersedes"];
  a.Conflicts = conflicts;
  a.ConflictWhy = std::string(TrimSpace(values["why"]));
  Result<selfreport::Announcement> done = selfreport::Announce(env, a);
  if (!done) {
    Put(stderr, "kesh announce: " + done.error().text() + "\n");
    return 1;
  }
  const outputs::Announced& rec = done->rec;
  // The JSON form returns before the nudge is asked for, so a program reading the output gets the
  // record and no advice.
  if (as_json) {
    AnnouncedJSON j{rec, rec.SummaryCut,
                    rec.SummaryCut ? static_cast<int64_t>(RuneCount(rec.Summary)) : 0};
    auto text = json::Encode(j, json::Options::Indented("", "  "));
    if (!text) {
      Put(stderr, "kesh announce: " + text.error().text() + "\n");
      return 1;
    }
    Put(stdout, *text + "\n");
    return 0;
  }
  std::string out = "announced " + rec.Kind + " " + rec.Ref + "\n";
  out += KeptLines(rec, "--what", "--summary");
  out += "  to record what your owner says about it later, name it the same way:\n"
         "  kesh outputs verdict " + rec.Ref + " --approved|--changes --note \"their words\"\n";
  // Looks the reference up from the folder in the record. Notes that are empty leave no line
  // behind.
  for (const std::string& note : {rec.AskedNote, RefWarning(rec.Kind, rec.Ref, rec.Cwd), rec.PlanNote}) {
    if (!note.empty()) out += "  " + note + "\n";
  }
  out += HandoffSentence(rec);
  // SessionSource has two uses: with a session it says how that session was found, and without one
  // it is the reason code that UnresolvedSession puts into words.
  if (!rec.Session.empty()) {
    out += "  session  " + rec.Session + " (" + rec.SessionSource + ")\n";
  } else {
    out += "  session  " + UnresolvedSession(rec.SessionSource, rec.Cwd) + "\n";
  }
  if (!rec.Agent.empty()) {
    // The sub-agent case is tested first because its text explains why the session was not bound;
    // the plain lines below would leave that out.
    if (const std::string sub = SubagentSentence(rec); !sub.empty()) {
      out += sub;
    } else if (done->session_bound) {
      out += "  agent    " + rec.Agent + " (bound by the announcement itself)\n";
    } else {
      out += "  agent    " + rec.Agent + " (on the deliverable only — the session was not bound to it)\n";
    }
  }
  out += "  Kesh will check this against the tool calls it saw in the session's transcript;\n"
         "  if it cannot see it, the row reads `announced_only` and says so.\n";
  // Asked for after the announcement has succeeded, with the session and helper the record settled
  // on rather than the ones typed.
  const std::string nudge =
      selfreport::AnnounceNudge(cfg.StateDir, rec.Session, rec.NativeSession, rec.HelperKey);
  if (!nudge.empty()) out += "  " + nudge + "\n";
  Put(stdout, out);
  return 0;
}

}  // namespace kesh::cli
