/*
 * Prints the deliverables Kesh has on file and records what the owner decided about them. The
 * first word picks the path: the listing builds its topic with a one-shot engine, optionally after
 * a detection pass, and turns it into text or JSON. The review and verdict paths open the store
 * with just the shelves they name, turn what was typed into output ids, and write in a single
 * update. A review of everything takes its ids from the same topic the listing prints. Success is
 * reported only after the update's status has been checked and the store closed.
 */
#include "cli/outputs/outputs_verb.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "forge/pr_address.h"
#include "cli/common/session_agent.h"
#include "cli/common/open_short.h"
#include "cli/common/reports.h"
#include "cli/common/termout.h"
#include "cli/common/terminal.h"
#include "cli/common/verb_flags.h"
#include "missions/identity.h"
#include "onboard/slots.h"
#include "onboard/words.h"
#include "outputs/row_class.h"
#include "outputs/state/state_ops.h"
#include "outputs/store.h"
#include "places/repos_scan.h"
#include "platform/dirs.h"
#include "poke/poke.h"
#include "repos/keep_out.h"
#include "topics/outputs/scan.h"
#include "wire/snapshot.h"
#include "wire/topics_outputs.h"

namespace kesh::cli {

namespace {

// The shelves a review opens: the first three are read to match typed words against rows, and the
// last takes the marks.
const std::vector<std::string>& ReviewShelves() {
  static const std::vector<std::string> s = {"announced", "detected", "pr_discoveries", "reviewed"};
  return s;
}
const std::vector<std::string>& VerdictShelves() {
  static const std::vector<std::string> s = {"announced", "detected", "pr_discoveries", "verdicts"};
  return s;
}

// NOT VISIBLE needs both an announced_only state and no resolved path. An announced_only row that
// has a path reads as announced+seen, as does a row in any state not tested here.
std::string StateCell(const wire::Output& row) {
  if (row.state == "detected_only") return "NEVER ANNOUNCED";
  if (row.state == "announced_only" && row.resolved_path.empty()) return "NOT VISIBLE";
  return "announced+seen";
}

// For an uncommitted version the kind is shown instead of the value. A row without a version gets
// a dash, so the column is not left blank.
std::string VersionCell(const wire::Output& row) {
  if (!row.version) return "—";
  if (row.version->kind == "uncommitted") return "uncommitted";
  return row.version->value;
}

}  // namespace

// Registers the flags and returns handles to their values. Read through them only after Parse has
// run; before that they do not hold what was typed.
OutputsFlags DefineOutputsFlags(FlagSet& flags) {
  OutputsFlags f;
  f.as_json = flags.Bool("json", false, "emit the outputs topic as JSON");
  f.utc = flags.Bool("utc", false, "print times in UTC instead of the local zone");
  f.scan = flags.Bool("scan", true,
                      "run a detection pass first (--scan=false reads what is already on file)");
  f.findings =
      flags.Bool("findings", false, "show only the two findings: detected_only and announced_only");
  f.routine = flags.Bool("routine", false,
                         "include the routine rows: source files, commits, finished pull requests");
  f.limit = flags.Int("limit", 40, "how many rows to print");
  return f;
}

namespace {

int RunOutputsList(const std::vector<std::string>& args) {
  FlagSet flags("outputs", stderr);
  const OutputsFlags f = DefineOutputsFlags(flags);
  // Asking for help also comes back from Parse as an error, so it is singled out to exit with 0; a
  // real usage error exits with 2.
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;
  // Has to come before the text is built, since the zone legend and the time stamps are made
  // there.
  SetUTCDisplay(*f.utc);
  const wire::Outputs topic = outputsTopic(*f.scan);
  // JSON carries the whole topic: --findings, --routine and --limit shape only the text below.
  if (*f.as_json) return EmitTopic(wire::Outputs::kTopic, topic);
  Put(stdout,
      FitLines(OutputsText(topic, {*f.findings, *f.routine, *f.limit, Now()}, platform::HomeDir()),
               OutputColumns()));
  return 0;
}

}  // namespace

int RunOutputs(const std::vector<std::string>& args) {
  // Only the very first word can choose a subcommand. Any other first word, a flag included, goes
  // to the listing with all the arguments intact.
  if (!args.empty()) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "verdict") return runOutputsVerdict(rest);
    if (args[0] == "review") return runOutputsReview(rest);
    if (args[0] == "export") return RunOutputsExport(rest);
  }
  return RunOutputsList(args);
}

wire::Outputs outputsTopic(bool scan) {
  outputs::SetStayOut(true);
  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(false);
  places::LoadPlaces(one->engine());
  // The pass runs before the snapshot so that its finds are part of it. Its return value is
  // dropped, and the listing goes on with what the snapshot holds.
  if (scan) (void)topics::outputs::ScanOutputs(one->engine(), Now());
  const wire::Snapshot snap = one->engine().Snapshot(Now());
  std::shared_ptr<const wire::Outputs> topic = snap.outputs.Share<wire::Outputs>();
  // Copied out before the engine is closed, so the result does not depend on it. Without a topic
  // the caller gets an empty one and not a null.
  wire::Outputs out = topic ? *topic : wire::Outputs{};
  one->Close();
  return out;
}

std::string OutputsText(const wire::Outputs& topic, const OutputsListFlags& flags,
                        std::string_view home) {
  const wire::OutputCounts& c = topic.counts;
  // A row the owner has marked reviewed no longer needs review, though it
  // keeps its class; the topic's count is by class alone.
  int64_t reviewed = 0;
  // Counts the rows to take off the topic's figure: with 7 rows needing review by class and 2 of
  // them marked reviewed, the heading says 5.
  for (const wire::Output& row : topic.outputs)
    if (row.class_ == "review" && row.reviewed) ++reviewed;
  std::string text = ZoneLegend() + "\n\n";
  // Documents are counted as the install report counts them, published this
  // week: the topic's own documents count is of a class no row is given.
  const int64_t published = onboard::CountPublished(topic, flags.now);
  // The clamp at 0 keeps the heading from showing a negative number should more reviewed rows be
  // listed than the topic counted.
  text += fmt::format("OUTPUTS · {} known · {} need review · {} · {} routine\n", c.total,
                      std::max<int64_t>(0, c.needs_review - reviewed),
                      onboard::Plural(published, "document published this week", "documents published this week"),
                      c.routine);
  text += fmt::format("  {} produced and never announced · {} announced and not visible · {} pending\n",
                      c.detected_only, c.announced_only, c.pending);
  if (topic.scanned) {
    text += fmt::format(
        "  read {} sessions / {} files inside the last {} — anything older was not looked at\n",
        topic.scanned->sessions, topic.scanned->files, Dur(topic.scanned->horizon_s));
  }
  text += "\n";

  TextTable table(nullptr, {"ID", "WHAT", "CLASS", "KIND", "STATE", "VERSION", "CREATED", "WHY"});
  int64_t printed = 0, held = 0;
  // Going through the topic once per class puts review rows first, then documents, then routine
  // ones, each group in the topic's own order. Rows that need the owner therefore use up the limit
  // first.
  for (std::string_view cls : {"review", "document", "routine"}) {
    for (const wire::Output& row : topic.outputs) {
      if (row.class_ != cls) continue;
      // Runs before the routine test, so with --findings the count of rows held back covers only
      // findings.
      if (flags.findings && row.state == "announced_and_detected") continue;
      // Stands before the limit test so that hidden rows are counted in full. With a limit of 2
      // and 3 review, 1 document and 4 routine rows, 2 are printed and 4 are reported as held.
      if (cls == "routine" && !flags.routine) {
        ++held;
        continue;
      }
      // Leaves only the inner loop. The outer one goes on to the next class, which the count of
      // held routine rows needs.
      if (printed >= flags.limit) break;
      table.Row({row.id, Truncate(ShortRef(row.ref, home), 48), row.class_, row.kind, StateCell(row),
                 VersionCell(row), Stamp(row.created_at), Truncate(row.class_because, 42)});
      ++printed;
    }
  }
  text += table.Take();
  if (printed == 0) {
    text +=
        "  nothing needing review. That is not the same as nothing produced: see the\n"
        "  scan line above, and the routine count below.\n";
  }
  if (held > 0) {
    text += fmt::format(
        "\n  {} routine rows not shown — source files, commits, finished pull requests.\n"
        "  They are collapsed, not discarded: `kesh outputs --routine` shows them.\n",
        held);
  }
  text +=
      "\nWHAT THE STATES MEAN\n"
      "  announced+seen   the agent said so and Kesh saw it\n"
      "  NEVER ANNOUNCED  Kesh saw the agent produce this and it never said so\n"
      "  NOT VISIBLE      the agent says this exists and Kesh cannot see it — the sharper finding\n";
  if (c.pending > 0) {
    text += fmt::format(
        "\n{} of these are PENDING: unreviewed deliverables and open pull requests. That is what\n"
        "keeps their agent shown as `idle`. `kesh outputs review <id>` clears one.\n",
        c.pending);
  }
  return text;
}

OutputsReviewFlags DefineOutputsReviewFlags(FlagSet& flags) {
  OutputsReviewFlags f;
  f.all = flags.Bool("all", false, "mark every pending output reviewed");
  return f;
}

int runOutputsReview(const std::vector<std::string>& args) {
  FlagSet flags("outputs review", stderr);
  const OutputsReviewFlags f = DefineOutputsReviewFlags(flags);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  // Neither a word nor --all is a usage error, so a bare `kesh outputs review` never means
  // everything.
  if (flags.Args().empty() && !*f.all) {
    Put(stderr,
        "kesh outputs review <id>… | --all\n"
        "\n"
        "Marks an output as looked at, so it stops being pending work.\n"
        "It is a recorded act with a time on it, never a delete.\n");
    return 2;
  }
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  return outputsReview(flags.Args(), *f.all, Now(), cfg);
}

namespace {

// One row of the store as review words are matched against it.
struct NamedRow {
  std::string key;   // its key on its shelf; a discovery's is its address's id
  std::string id;    // the id of its resolved reference
  std::string mark;  // the id reviewing it marks
  std::string ref;   // its reference as stored
  std::string shown; // that reference as `kesh outputs` shows it
  bool live = true;  // an announced key without a record is named by its key alone
};

// Every row, each reference resolved once: resolving one may stat a file or
// read git (a bare pull request number), so it is done before the write
// and not once per word.
std::vector<NamedRow> NamedRows(const outputs::State& s, std::string_view home) {
  // The order matters to --all, where the last row that matches an id supplies the mark: detected
  // rows come last, so their shelf key wins over the id of an announced row.
  std::vector<NamedRow> rows;
  if (s.PRDiscoveries)
    for (const auto& [url, rec] : *s.PRDiscoveries) {
      const std::string id = outputs::ID(url);
      // The address serves as both the stored and the shown reference, since it has no home folder
      // to shorten. One id fills the key, id and mark fields.
      rows.push_back({id, id, id, url, url});
    }
  if (s.Announced)
    for (const auto& [key, a] : *s.Announced) {
      if (!a) {
        // The key is kept so that it can still be typed, but there is no reference to resolve or
        // show.
        rows.push_back({key, "", "", "", "", false});
        continue;
      }
      const std::string id = outputs::ID(outputs::ResolveRef(a->Cwd, a->Ref));
      // Reviewing marks the id worked out from the folder and reference, not the key the record is
      // stored under.
      rows.push_back({key, id, id, a->Ref, ShortRef(a->Ref, home)});
    }
  if (s.Detected)
    for (const auto& [key, d] : *s.Detected) {
      if (!d) {
        rows.push_back({key, "", "", "", "", false});
        continue;
      }
      // The reverse of an announced row: here the shelf key is what gets marked, while the id from
      // the reference serves for matching.
      rows.push_back({key, outputs::ID(d->Ref), key, d->Ref, ShortRef(d->Ref, home)});
    }
  return rows;
}

// The output ids one typed word names: the word itself when it is a row's
// id, else every row whose reference is the word as `kesh outputs` shows it
// (as announced, or with the home folder written "~"), or as a path from
// here. Several ids mean the word is ambiguous.
std::set<std::string> IdsNamed(const std::vector<NamedRow>& rows, const std::string& word,
                               const std::string& here, std::string_view home) {
  // An exact key or id wins over any reference and is returned as typed. The empty word is kept
  // out because rows without a record have an empty id, which it would match.
  if (!word.empty() && std::ranges::any_of(rows, [&](const NamedRow& r) { return r.key == word || r.id == word; }))
    return {word};
  std::set<std::string> ids;
  std::string path = word;
  // Only "~" and "~/…" are expanded: with a home of /home/u, "~/a.md" becomes /home/u/a.md. A word
  // like "~other/a.md" is left as it is.
  if (!home.empty() && (word == "~" || word.starts_with("~/")))
    path = std::string(home) + word.substr(1);
  // Makes an id of the word as a path from the current folder: notes.md typed in /srv/shop is
  // looked up as /srv/shop/notes.md, whatever the stored reference looks like.
  const std::string typed = outputs::ID(outputs::ResolveRef(here, path));
  // Rows without a record are skipped, as their empty reference would match an empty word and add
  // an empty mark. Collecting in a set lets several rows with the same mark count as one output.
  for (const NamedRow& r : rows)
    if (r.live && (r.ref == word || r.shown == word || r.id == typed)) ids.insert(r.mark);
  return ids;
}

}  // namespace

int outputsReview(const std::vector<std::string>& ids, bool all, Time at,
                  const config::Config& cfg) {
  // --all marks what the listing counts as needing review, and nothing
  // else: the outputs' own topic says which rows those are.
  std::set<std::string> awaiting;
  // Done before the store is opened, and outputsTopic closes its engine before it returns. No
  // detection pass is run, so --all marks what was already on file.
  if (all) {
    const wire::Outputs topic = outputsTopic(false);
    for (const wire::Output& row : topic.outputs)
      if (row.class_ == "review" && !row.reviewed) awaiting.insert(row.id);
  }
  Result<std::unique_ptr<outputs::Store>> store = openShort(cfg.StateDir, ReviewShelves());
  if (!store) {
    Put(stderr, "kesh outputs review: " + store.error().text() + "\n");
    return 1;
  }
  const std::string here = path::Getwd().value_or("");
  const std::string home = platform::HomeDir();
  int64_t count = 0;
  std::vector<std::string> already;
  // Words that name no output, or more than one, refuse the whole review:
  // marking only some would leave the owner guessing which.
  std::vector<std::string> unknown, ambiguous;
  std::vector<std::string> marks;
  {
    // The block ends the life of this snapshot before the store is written and closed; only the
    // marks leave it.
    const std::shared_ptr<const outputs::State> now = (*store)->Snapshot();
    // Asked after the snapshot is taken. A store that could not be read might otherwise look like
    // one without rows, and correct words would be reported as unknown.
    if (std::string why = (*store)->ReadFailed(); !why.empty()) {
      (void)(*store)->Close();
      Put(stderr, "kesh outputs review: " + why + "\n");
      return 1;
    }
    const std::vector<NamedRow> rows = NamedRows(*now, home);
    if (all) {
      // Turns each id of the topic into the one that a review marks, and keeps the id itself when
      // no row matches. Two ids can lead to the same mark, so repeats are dropped.
      for (const std::string& id : awaiting) {
        std::string mark = id;
        for (const NamedRow& r : rows)
          if (r.live && r.id == id && !r.mark.empty()) mark = r.mark;
        if (std::find(marks.begin(), marks.end(), mark) == marks.end()) marks.push_back(mark);
      }
    }
    // With --all any typed words are ignored. Otherwise all of them are checked before anything is
    // decided, so that one message can name every bad word.
    for (const std::string& word : all ? std::vector<std::string>{} : ids) {
      const std::set<std::string> named = IdsNamed(rows, word, here, home);
      if (named.empty()) unknown.push_back(word);
      if (named.size() > 1) ambiguous.push_back(word);
      if (named.size() == 1 && std::find(marks.begin(), marks.end(), *named.begin()) == marks.end())
        marks.push_back(*named.begin());
    }
  }
  // Starting from zero keeps the count and the list right even if the update were to run this more
  // than once.
  const auto review = [&](outputs::State& s) {
    count = 0;
    already.clear();
    if (!s.Reviewed) s.Reviewed.emplace();
    // A mark already made is not made again: the time of the first review
    // stays, and the count says only what this call changed.
    for (const std::string& id : marks) {
      if (s.Reviewed->contains(id)) {
        already.push_back(id);
        continue;
      }
      (*s.Reviewed)[id] = at;
      // Only entries set in this call are marked as changed; ids already reviewed left the loop
      // body above.
      s.Mark("reviewed", id);
      ++count;
    }
  };
  Status st;
  // When a word was refused the update is skipped and st keeps its default, which counts as
  // success, so control reaches the refusal below and not the store error.
  if (unknown.empty() && ambiguous.empty()) st = (*store)->UpdateFor(nullptr, review);
  (void)(*store)->Close();
  if (!st) {
    Put(stderr, "kesh outputs review: " + st.error().text() + "\n");
    return 1;
  }
  if (!unknown.empty() || !ambiguous.empty()) {
    const auto quoted = [](const std::vector<std::string>& words) {
      std::vector<std::string> q;
      for (const std::string& w : words) q.push_back(Quote(w));
      return Join(q, ", ");
    };
    std::string text;
    if (!unknown.empty())
      text += fmt::format("kesh outputs review: no output is named {}.", quoted(unknown));
    if (!ambiguous.empty())
      text += fmt::format("{}kesh outputs review: {} names more than one output; give the id.",
                          text.empty() ? "" : "\n", quoted(ambiguous));
    Put(stderr, text +
                    "\nNothing was marked. `kesh outputs` lists each output with the id to type "
                    "(a path as it shows it works too).\n");
    return 1;
  }
  // Reached by --all with nothing waiting, or when every named output had been reviewed before.
  // Nothing was written in either case, so the call exits with 1 and sends no poke.
  if (count == 0) {
    Put(stderr, already.empty()
                    ? std::string("kesh outputs review: no output needs review, so nothing was marked.\n")
                    : fmt::format("kesh outputs review: {} {} already reviewed, so nothing was marked.\n",
                                  Join(already, ", "), already.size() == 1 ? "was" : "were"));
    return 1;
  }
  // Sent after the write has succeeded and the store is closed, so whoever reacts to it can find
  // the new marks.
  poke::Poke(cfg.Socket);
  std::string said = fmt::format("marked {} output(s) reviewed at {}\n", count, FormatRFC3339(at));
  if (!already.empty())
    said += fmt::format("  {} {} already reviewed and kept its first review.\n", Join(already, ", "),
                        already.size() == 1 ? "was" : "were");
  Put(stdout, said);
  return 0;
}

// Writes through the given sink because the same text is an answer when help was asked for and an
// error when words are missing.
void verdictUsage(const TextOut& out) {
  out("kesh outputs verdict <path|url|id> --approved | --changes  [--by <who>] [--note \"…\"]\n"
      "\n"
      "  Record what YOUR OWNER said about a deliverable, when they said it to\n"
      "  you rather than to Kesh. You are reporting their decision, not making\n"
      "  one: Kesh records who relayed it and shows it as a relay.\n"
      "\n"
      "  --approved   they are happy; the row leaves the review queue\n"
      "  --changes    they asked for changes; it STAYS, with what they asked\n"
      "  --note       their own words, verbatim. Do not summarise them.\n"
      "\n"
      "  Name it the way you announced it — the same path or URL. That IS its\n"
      "  identity, so you never need to look an id up.\n");
}

int runOutputsVerdict(const std::vector<std::string>& args) {
  const config::Config cfg = config::Load();
  // From the shell there is no runtime caller to pass, hence the null, and replies go to stdout.
  return runOutputsVerdictFor(args, nullptr, [](std::string_view s) { Put(stdout, s); }, cfg);
}

// The shared body for the shell and for a caller with its own reply sink. Usage errors and
// failures go to stderr, not to that sink. It returns 0 when recorded or when help was shown, 1
// when the store fails or knows no such output, and 2 for wrong usage.
int runOutputsVerdictFor(const std::vector<std::string>& args,
                         const selfreport::RuntimeCaller* caller, const TextOut& out,
                         const config::Config& cfg) {
  const TextOut err = [](std::string_view s) { Put(stderr, s); };
  // Help is recognised only as the first word, and no words at all count as asking for it, with
  // exit code 0.
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "-help" ||
      args[0] == "--help") {
    verdictUsage(out);
    return 0;
  }
  std::string verdict, by, note;
  std::optional<std::string> ref;
  // Flags and the reference may come in any order, and the last of several verdict flags wins. A
  // --by or --note takes the next word whatever it looks like, so a note that begins with a dash
  // is kept as written.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--approved") {
      verdict = "approved";
    } else if (a == "--changes" || a == "--changes-requested") {
      verdict = "changes-requested";
    } else if ((a == "--by" || a == "--note") && i + 1 < args.size()) {
      (a == "--by" ? by : note) = args[++i];
    } else if (a.starts_with("--by=")) {
      by = a.substr(5);
    } else if (a.starts_with("--note=")) {
      note = a.substr(7);
    } else if (a == "--by" || a == "--note") {
      // Only a --by or --note that is the last word gets here; with a word after it, the branch
      // that takes a value has already run.
      err(UsageRefusal("kesh outputs verdict", "flag needs an argument: " + a));
      return 2;
    } else if (a.size() > 1 && a[0] == '-') {
      static constexpr std::string_view kSwitches[] = {"--approved", "--changes", "--changes-requested"};
      err(UnknownFlagRefusal("kesh outputs verdict", a, kSwitches));
      return 2;
    } else if (a == "-") {
      // A single dash is too short for the branch above, and without this one it would be taken as
      // the reference.
      err("kesh outputs verdict: unknown flag " + Quote(a) + "\n");
      return 2;
    } else if (!ref) {
      ref = a;
    }
  }
  // An empty reference is refused like a missing one, and so is a call without a verdict, since
  // neither can be guessed.
  if (!ref || ref->empty() || verdict.empty()) {
    verdictUsage(err);
    return 2;
  }
  // The name falls back in steps: what --by gave, then the local identity, then "the owner". An
  // empty `--by=` falls back in the same way.
  if (by.empty()) by = missions::LocalIdentity(platform::HomeDir());
  if (by.empty()) by = "the owner";
  // A word that starts with out_ is used as an id directly. Everything else is resolved from the
  // current folder first, as when it was announced.
  const std::string id =
      ref->starts_with("out_") ? *ref : outputs::ID(outputs::ResolveRef(path::Getwd().value_or(""), *ref));
  // The one who passes the decision on, not the one who made it. It may be empty, and then the
  // shorter reply is used.
  const std::string relay = agentForSession(caller, "verdict", cfg);

  Result<std::unique_ptr<outputs::Store>> store = openShort(cfg.StateDir, VerdictShelves());
  if (!store) {
    err("kesh outputs verdict: " + store.error().text() + "\n");
    return 1;
  }
  bool named = false;
  Status st = (*store)->UpdateFor(nullptr, [&](outputs::State& s) {
    // The check runs inside the update, against the very state that would be written. For an
    // unknown id the function returns without changing or marking anything.
    named = outputs::RowID(s, id);
    if (!named) return;
    // The shelf is created on first use. A later verdict on the same id replaces the earlier one,
    // unlike a review mark, whose first time stays.
    if (!s.Verdicts) s.Verdicts.emplace();
    (*s.Verdicts)[id] = std::make_shared<const outputs::Verdict>(
        outputs::Verdict{verdict, by, relay, note, Now()});
    s.Mark("verdicts", id);
  });
  (void)(*store)->Close();
  // Tested before `named`, because a failed update can leave that false, and the user would then
  // be told that the deliverable is unknown.
  if (!st) {
    err("kesh outputs verdict: " + st.error().text() + "\n");
    return 1;
  }
  if (!named) {
    err("kesh outputs verdict: Kesh knows no deliverable at " + Quote(*ref) +
        ".\nName it exactly as you announced it — the same path or URL.\n");
    return 1;
  }
  // Chosen to read on in the sentence below, as in "recorded: fenlow says the owner asked for
  // changes on" followed by the id.
  const std::string word = verdict == "approved" ? "approved" : "asked for changes on";
  if (!relay.empty()) {
    out(fmt::format("recorded: {} says {} {} {}\n  shown as a relay — Kesh did not hear it, you did\n",
                    relay, by, word, id));
  } else {
    out(fmt::format("recorded: {} {} {}\n", by, word, id));
  }
  if (verdict == "changes-requested")
    out("  it stays in the review queue: they are not finished with it\n");
  return 0;
}

}  // namespace kesh::cli
