/*
 * Turns the command's words into a request, obtains one sweep record, and prints or grades it. The
 * record comes from a saved file or from a fresh relatedwork::Sweep over an opened store, and both
 * then take the same printing path. Words are parsed before the config is loaded, and the answer
 * key is read before the store is opened, so a mistake in either costs no model call.
 * openSweepStore hands back a release function along with the store, and workSweep has to call it
 * on each way out after the open.
 */
#include "cli/work/work_sweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "daemon/children.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "poke/poke.h"
#include "relatedwork/score.h"
#include "runtimechoice/runtime_choice.h"
#include "runtimes/children.h"
#include "work/store.h"
#include "workbridge/repository_index.h"
#include "workbridge/store_bridge.h"
#include "workbridge/door.h"
#include "worktool/texts.h"

namespace kesh::cli {
namespace {

// The words "5" and "10" in parseWorkSweepArgs, the first usage line and the default in
// workSweepReq are written out separately, so a change here has to be made there too.
constexpr int kDepth = 5, kSecondDepth = 10;
// 64 MiB, the most that is read from a file named by --from.
constexpr size_t kSavedMax = 64 << 20;

// A graded record: the report and the sweep it graded.
struct gradedSweep {
  relatedwork::Report Score;
  relatedwork::SweepResult Sweep;
};
// The key "sweep" is the one savedHolder looks for, which is what lets the output of --score
// --json be given back to --from.
KESH_JSON_RECORD(gradedSweep, KESH_F(Score, "score"), KESH_F(Sweep, "sweep"));

// A saved file that may hold its record under "sweep".
struct savedHolder {
  // Unset when the file has no "sweep" key, which tells readSavedSweep to read the whole file as
  // the record.
  std::optional<relatedwork::SweepResult> Sweep;
};
KESH_JSON_RECORD(savedHolder, KESH_F(Sweep, "sweep", json::kOmitEmpty));

// Only prints; the caller chooses the exit code.
void fail(std::FILE* err, const std::string& what) { Put(err, "kesh work sweep: " + what + "\n"); }

// Encodes the whole value before writing, so a failed encoding leaves standard output empty and
// returns 1.
template <class T>
int printSweepJSON(std::FILE* out, std::FILE* err, const T& v) {
  Result<std::string> doc = json::Encode(v, json::Options::Indented("", "  "));
  if (!doc) {
    fail(err, doc.error().text());
    return 1;
  }
  Put(out, *doc + "\n");
  return 0;
}

}  // namespace

// Returns a reference so that a test can assign a replacement. The function object is allocated
// once and never freed, so it stays usable while other statics are destroyed at exit. The two
// functions below are held the same way.
std::function<runtimes::Choice(const config::Config& cfg)>& sweepRuntime() {
  static auto* f = new std::function<runtimes::Choice(const config::Config&)>([](const config::Config& cfg) {
    const runtimechoice::RuntimeState rs = runtimechoice::runtimeState(cfg.StateDir, "", true);
    return runtimes::Resolve("claude", rs.sessions(), rs.options);
  });
  return *f;
}

std::function<std::unique_ptr<runtimes::Children>(const config::Config& cfg)>& sweepInstall() {
  static auto* f = new std::function<std::unique_ptr<runtimes::Children>(const config::Config&)>(
      [](const config::Config& cfg) {
        // Reports go to standard error so that they cannot mix with the report or the JSON on
        // standard output.
        return daemon::InstallChildren([](std::string_view line) { Put(stderr, std::string(line) + "\n"); }, cfg);
      });
  return *f;
}

// Empty until something is assigned, so it has to be tested before it is called or copied into the
// sweep's options.
relatedwork::Runner& sweepRun() {
  static auto* f = new relatedwork::Runner();
  return *f;
}

// The depth, batch size and call cap in the body come from the constants themselves, so those
// sentences follow a change to them.
void workSweepUsage(std::FILE* out) {
  Put(out,
      "kesh work sweep [--repository R] [--depth 5|10] [--dry-run] [--json] [--db work.db]\n"
      "                [--score key.json [--from sweep.json]]\n"
      "\n"
      "  Runs the related-work check over every open task of one repository (the one\n"
      "  this directory is in, unless --repository names another) and suggests folds:\n"
      "  tasks that are one fix. Related work is grouped, never folded. Each task is\n"
      "  compared with its " +
          std::to_string(kDepth) + " closest (--depth 10 for a second run), " +
          std::to_string(relatedwork::kBatch) +
          " pairs per model\n"
          "  call, at most " +
          std::to_string(relatedwork::kCallCap) +
          " calls; a call that times out is asked once more as two halves.\n"
          "  Nothing is folded here — each suggestion waits for you. It reads the claims\n"
          "  on the board and ends none: only Kesh's daemon decides that a holder is gone.\n"
          "\n"
          "  Cost: each call asks sonnet, so a run is at most " +
          std::to_string(relatedwork::kCallCap) +
          " sonnet calls. KESH_RELATED_MODEL\n"
          "  overrides the model; a filing's check stays on the small model.\n"
          "\n"
          "  --db       sweep this work.db instead of this machine's (use a COPY to score:\n"
          "             the sweep writes its suggestions into the store it reads)\n"
          "  --dry-run  ask the model and print, but write no suggestion\n"
          "  --json     print the whole sweep record (what --from reads back)\n"
          "  --score    grade the sweep against an answer key; exits 1 below the bar\n"
          "  --from     grade a saved sweep record instead of running one\n");
}

// Stops at the first refusal and may leave req half filled, so refusal has to be checked before
// req is used. A flag given twice keeps its last value.
workSweepParsed parseWorkSweepArgs(const std::vector<std::string>& args) {
  workSweepParsed p;
  workSweepReq& r = p.req;
  std::string depth;
  bool depth_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i], value;
    bool inline_value = false;
    if (word.starts_with("--")) {
      // Splits at the first equals sign only: `--db=a=b` gives the word --db and the value "a=b".
      if (const size_t eq = word.find('='); eq != std::string::npos) {
        value = word.substr(eq + 1);
        word = word.substr(0, eq);
        inline_value = true;
      }
    }
    std::string* target = nullptr;
    if (word == "--repository") target = &r.Repository;
    else if (word == "--db") target = &r.DB;
    else if (word == "--score") target = &r.Score;
    else if (word == "--from") target = &r.From;
    else if (word == "--depth") target = &depth;
    if (target != nullptr) {
      if (!inline_value) {
        // Takes the next word whatever it looks like. With no word left the value stays empty and
        // is refused just below, as `--depth=` is.
        if (i + 1 < args.size()) value = args[++i];
      }
      if (TrimSpace(value).empty()) {
        p.refusal = word + " needs a value";
        return p;
      }
      *target = value;
      // Depth is kept as text and judged after the loop, so `--depth 7 --bogus` is refused for
      // --bogus.
      if (target == &depth) depth_given = true;
      continue;
    }
    bool* sw = nullptr;
    if (word == "--dry-run" || (!inline_value && word == "-n")) sw = &r.DryRun;
    else if (word == "--json") sw = &r.JSON;
    if (sw != nullptr) {
      // A switch with a value is refused, so `--json=false` cannot be taken for turning it on.
      if (inline_value) {
        p.refusal = word + " takes no value";
        return p;
      }
      *sw = true;
      continue;
    }
    p.refusal = Quote(args[i]) + " is not an option";
    // Set beside refusal for words that look like flags, since runWorkSweep answers those
    // differently. A plain word such as `repo`, or a lone dash, sets refusal alone.
    if (args[i].size() > 1 && args[i][0] == '-') p.unknownFlag = args[i];
    return p;
  }
  if (depth_given) {
    const std::string d(TrimSpace(depth));
    if (d == "5") r.Depth = kDepth;
    else if (d == "10") r.Depth = kSecondDepth;
    else {
      p.refusal = "--depth is " + std::to_string(kDepth) + " or " + std::to_string(kSecondDepth) +
                  " (10 only for a second run, when a miss ranked 6th–10th)";
      return p;
    }
  }
  // The reverse is allowed: --score without --from grades a fresh sweep.
  if (!r.From.empty() && r.Score.empty())
    p.refusal = "--from names a saved sweep to grade, so it needs --score <key.json>";
  return p;
}

// Opens either the file named by --db or this machine's own store. The two differ in who owns the
// store, and release hides that, so the caller calls it in both cases.
Result<sweepStore> openSweepStore(const std::string& db, const config::Config& cfg) {
  if (!db.empty()) {
    // Checked before the open so that a mistyped path ends in a not-found error with the system's
    // reason.
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0)
      return Fail(Code::kNotFound, "--db " + db + ": " + std::string(std::strerror(errno)));
    const workbridge::WorkHooks door = workbridge::DoorHooks(cfg);
    // Only these five session hooks are carried over from the door's set; the others keep their
    // defaults, so a --db run does not get them.
    workbridge::WorkHooks hooks;
    hooks.Sponsor = door.Sponsor;
    hooks.SessionEnded = door.SessionEnded;
    hooks.SessionLive = door.SessionLive;
    hooks.SessionQuiet = door.SessionQuiet;
    hooks.SessionSeen = door.SessionSeen;
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<work::SQLite> s, work::SQLite::Open(db, workbridge::OptionsFrom(hooks)));
    // out.store is a plain pointer into this store, so the store must live until release has run.
    // The lambda's copy of the shared pointer keeps it alive, and std::function needs a copyable
    // capture, which a unique_ptr is not.
    std::shared_ptr<work::SQLite> held(std::move(s));
    sweepStore out;
    out.store = held->Capabilities().sweep;
    out.release = [held] { (void)held->core().Close(); };
    return out;
  }
  // This overload gives a plain pointer that is not closed here, hence the empty release below.
  Result<work::SQLite*> s = workbridge::OpenWorkStore(cfg);
  if (!s) return Fail(Code::kUnavailable, worktool::workErrorText(s.error()));
  if (*s == nullptr) return Fail(Code::kUnavailable, "this machine has no Kesh state directory");
  sweepStore out;
  out.store = (*s)->Capabilities().sweep;
  out.release = [] {};
  return out;
}

Result<relatedwork::SweepResult> readSavedSweep(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path, kSavedMax);
  if (!text) return Fail(Wrap(text.error(), "reading the saved sweep"));
  relatedwork::SweepResult rec;
  // Decoded first as a holder, to find a graded record's "sweep"; if there is none, the same text
  // is decoded again as a bare sweep record.
  Result<savedHolder> holder = json::Decode<savedHolder>(*text);
  if (!holder) return Fail(Wrap(holder.error(), "the saved sweep " + path + " does not read"));
  if (holder->Sweep) {
    rec = std::move(*holder->Sweep);
  } else {
    Result<relatedwork::SweepResult> whole = json::Decode<relatedwork::SweepResult>(*text);
    if (!whole) return Fail(Wrap(whole.error(), "the saved sweep " + path + " does not read"));
    rec = std::move(*whole);
  }
  // An object that lacks a sweep's keys can still decode without error, so the id is what shows it
  // is a record: {"repository":"x"} gets this far and is refused here.
  if (TrimSpace(rec.SweepID).empty())
    return Fail(Code::kInvalidArgument, path + " has no sweep_id, so it is not a saved sweep — save one with --json, "
                                               "or with --score --json");
  return rec;
}

// Builds the report from the record alone, without the store, so a fresh record and a decoded one
// read the same.
std::string workSweepText(const relatedwork::SweepResult& r) {
  std::map<std::string, std::string> title;
  for (const work::SweepTask& t : r.Open) title[t.ID] = t.Title;
  int judged = 0;
  std::map<std::string, int> skipped;
  for (const relatedwork::SweepPair& p : r.Pairs) {
    if (p.Judged) {
      ++judged;
      continue;
    }
    // Only pairs within the depth count as passed over. In a run at depth 5, an unjudged pair
    // whose best rank is 7 is left out of the NOT JUDGED list.
    if (p.BestRank() <= r.Depth) ++skipped[p.Skipped];
  }
  std::string out = "SWEEP · " + r.Repository + " · " + r.SweepID + "\n";
  out += std::to_string(r.Open.size()) + " open tasks · each compared with its " + std::to_string(r.Depth) +
         " closest · " + std::to_string(judged) + " pairs judged in " + std::to_string(r.Calls) + " of " +
         std::to_string(r.CallCap) + " model calls";
  if (r.Retries > 0)
    out += " (" + std::to_string(r.Retries) + " of them a retry, as half a call, of a call that timed out)";
  if (r.CapReached) out += " · the call cap was reached";
  out += "\n";
  const auto titled = [&](const std::string& id) {
    const auto it = title.find(id);
    // A suggestion may name a task that is not in Open; it is then shown with an empty title.
    return it == title.end() ? std::string() : it->second;
  };
  out += "\nSUGGESTED FOLDS (" + std::to_string(r.Folds.size()) +
         ") — Kesh's reading; nothing is folded until you say so\n";
  for (const work::Suggestion& s : r.Folds) {
    std::vector<std::string> ids;
    for (const work::SuggestionMember& m : s.Members) ids.push_back(m.Task);
    out += "  Fold " + Join(ids, ", ") + " into " + s.Survivor + " “" + titled(s.Survivor) + "”";
    if (s.AcrossAgents) out += " · across agents — needs your word";
    out += "\n";
    for (const work::SuggestionMember& m : s.Members) {
      std::string label = m.Label;
      // Labels are stored with underscores, so "same_fix" is shown as "same fix".
      std::replace(label.begin(), label.end(), '_', ' ');
      out += "    " + m.Task + " · " + m.Assignment + " · “" + titled(m.Task) + "” — " + label;
      if (!m.Sentence.empty()) out += ": " + m.Sentence;
      out += "\n";
    }
  }
  out += "\nRELATED GROUPS (" + std::to_string(r.Related.size()) + ") — shown together, not folded\n";
  for (const work::Suggestion& s : r.Related) {
    std::vector<std::string> ids;
    // A related group may have no survivor; when it has one, it is listed first, ahead of the
    // members.
    if (!s.Survivor.empty()) ids.push_back(s.Survivor);
    for (const work::SuggestionMember& m : s.Members) ids.push_back(m.Task);
    out += "  " + Join(ids, ", ");
    if (s.AcrossAgents) out += " · across agents";
    out += "\n";
    for (const work::SuggestionMember& m : s.Members)
      if (!m.Sentence.empty()) out += "    " + m.Task + " — " + m.Sentence + "\n";
  }
  if (!skipped.empty()) {
    out += "\nNOT JUDGED\n";
    for (const auto& [why, n] : skipped) out += "  " + std::to_string(n) + " pairs — " + why + "\n";
  }
  // These cases are tried in order and at most one line is printed; a record that fits none of
  // them ends without a word on writing.
  if (r.DryRun) {
    out += "\nDry run: nothing was written.\n";
  } else if (!r.NotWritten.empty()) {
    out += "\nNothing was written: " + r.NotWritten + ".\n";
  } else if (r.Written) {
    out += "\nWritten as " + r.SweepID + "; a standing suggestion was replaced only where this run judged its pairs again.\n";
  }
  return out;
}

int workSweep(const Context& ctx, std::FILE* out, std::FILE* err, const config::Config& cfg,
              const workSweepReq& req) {
  // Loaded before the store is opened or a model asked, so an unreadable key fails at once and not
  // after a paid run.
  std::optional<relatedwork::Key> key;
  if (!req.Score.empty()) {
    Result<relatedwork::Key> k = relatedwork::LoadKey(req.Score);
    if (!k) {
      fail(err, k.error().text());
      return 1;
    }
    key = std::move(*k);
  }
  relatedwork::SweepResult rec;
  // Starts as a function that does nothing, so the release at the end is valid for a saved sweep,
  // which opens no store.
  std::function<void()> release = [] {};
  if (!req.From.empty()) {
    Result<relatedwork::SweepResult> saved = readSavedSweep(req.From);
    if (!saved) {
      fail(err, saved.error().text());
      return 1;
    }
    rec = std::move(*saved);
  } else {
    Result<sweepStore> store = openSweepStore(req.DB, cfg);
    if (!store) {
      fail(err, store.error().text());
      return 1;
    }
    release = store->release;
    std::string repository(TrimSpace(req.Repository));
    if (repository.empty()) {
      if (Result<std::string> wd = path::Getwd()) {
        if (std::optional<wire::RepositoryRef> ref = workbridge::repositoryRefOf(*wd)) repository = ref->id;
      }
    }
    // The store is already open here, so it has to be released before this early return.
    if (repository.empty()) {
      release();
      fail(err, "this directory is in no repository — name one with --repository");
      return 1;
    }
    // opts holds only a plain pointer to the children, so this owner must outlive the Sweep call.
    // It ends with this block, before anything is printed.
    std::unique_ptr<runtimes::Children> children = sweepInstall()(cfg);
    relatedwork::SweepOptions opts;
    opts.Repository = repository;
    opts.Depth = req.Depth;
    opts.DryRun = req.DryRun;
    opts.Config = relatedwork::SweepConfigFromEnv();
    opts.Config.Children = children.get();
    // An unset replacement leaves whatever runner SweepConfigFromEnv put there.
    if (sweepRun()) opts.Config.Run = sweepRun();
    opts.Choice = sweepRuntime()(cfg);
    opts.Log = [err](std::string_view line) { Put(err, std::string(line) + "\n"); };
    relatedwork::SweepOutcome o = relatedwork::Sweep(ctx, *store->store, opts);
    // Err tests true on success, so the negated form is the failure case.
    if (!o.Err) {
      release();
      fail(err, o.Err.error().text());
      return 1;
    }
    rec = std::move(o.Result);
    // Only a sweep written to this machine's own store is news to the daemon; a dry run or a --db
    // run sends no poke.
    if (rec.Written && req.DB.empty()) poke::Poke(cfg.Socket);
  }
  int code = 0;
  if (!key) {
    // The comma expression prints the text and then yields 0, so an ungraded sweep can fail here
    // only through its JSON encoding.
    code = req.JSON ? printSweepJSON(out, err, rec) : (Put(out, FitLines(workSweepText(rec), OutputColumns())), 0);
  } else {
    // rec is copied into g, so it is still whole for the text report below.
    gradedSweep g{relatedwork::Score(*key, rec), rec};
    if (req.JSON) {
      if (printSweepJSON(out, err, g) != 0) {
        release();
        return 1;
      }
    } else {
      // A saved sweep is not printed again, only its grade. The extra newline sets the report
      // apart from the score that follows.
      if (req.From.empty()) Put(out, FitLines(workSweepText(rec) + "\n", OutputColumns()));
      Put(out, g.Score.Text());
    }
    // A grade below the bar exits 1, the same code as a failure, but only after the full output
    // has been written.
    code = g.Score.Pass ? 0 : 1;
  }
  release();
  return code;
}

int runWorkSweep(const std::vector<std::string>& args) {
  // Looks through all the words before parsing, so help wins over a mistake elsewhere, as in
  // `--bogus help`.
  for (const std::string& a : args) {
    if (a == "-h" || a == "help" || a == "-help" || a == "--help") {
      workSweepUsage(stdout);
      return 0;
    }
  }
  const workSweepParsed p = parseWorkSweepArgs(args);
  // Tested before refusal because an unknown flag sets both, and RefuseFlag gives its own answer
  // without the full usage.
  if (!p.unknownFlag.empty()) return RefuseFlag(stderr, "work sweep", p.unknownFlag, {"-n"});
  if (!p.refusal.empty()) {
    Put(stderr, "kesh work sweep: " + p.refusal + "\n");
    workSweepUsage(stderr);
    return 2;
  }
  // Stands after the refusals, so bad words still exit 2, and before the config is loaded or a
  // store opened.
  if (StopAfterParse()) return 0;
  return workSweep(Context::Background(), stdout, stderr, config::Load(), p.req);
}

}  // namespace kesh::cli
