/*
 * Picks which copy of the GitHub CLI to run and remembers both the pick and what earlier attempts
 * showed about each file. ResolveGH returns the remembered pick while PATH, the fallback folders
 * and the file itself are unchanged; otherwise it joins or starts a detached flight, which makes
 * up to three GHResolveOnce passes. A pass lists candidates in order, skips those still in
 * back-off, probes others until one answers, and turns failures into reasons through GHCannotRun.
 * GHForget feeds failures of real calls back in and raises a generation counter, by which a
 * running pass notices that its conclusions may be stale.
 */
#include "forge/gh_resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/sync/shared_slot.h"
#include "base/os/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "platform/exec_format.h"
#include "platform/words.h"
#include "supervise/errors.h"
#include "supervise/live_guard.h"
#include "supervise/runner.h"

extern char** environ;

namespace kesh::outputs {

namespace {

// A remembered pick is valid only for the path_env and fallback_sig it was made from, and only
// while the file at spelled still has the same key.
struct GHPick {
  std::string spelled;
  std::string real;
  GHFileKey key;
  std::string path_env;
  std::string fallback_sig;
  // True when no candidate answered its probe and this one merely was not ruled out; ResolveGH
  // then reuses it only while its back-off lasts.
  bool tentative = false;
};

// A known reason not to run one file. It outlives next: once that time passes the file is probed
// again, and another failure continues the count instead of starting from one.
struct GHVerdict {
  std::string reason;
  int64_t failures = 0;
  Time next;
};

// For probes that ended without saying anything about the file, such as one that was killed. The
// copy is not ruled out and may still be handed out as tentative.
struct GHBackoff {
  int64_t failures = 0;
  Time next;
};

// One resolution shared by every caller with the same inputs; done closes
// once answer is ready.
struct GHFlight {
  std::shared_future<Result<std::string>> answer;
  std::shared_ptr<Signal> done;
};

struct ResolverState {
  std::mutex mu;  // guards every field below
  std::optional<GHPick> chosen;
  // Keyed by path, size and mtime, so a replaced file starts without a verdict.
  std::map<GHFileKey, GHVerdict> verdicts;
  // Keyed by real path alone, so this back-off, unlike a verdict, carries over when the file is
  // replaced in place.
  std::map<std::string, GHBackoff> no_answer;
  // Which file each spelling stood for when it was last handed out; GHForget compares against it
  // before condemning.
  std::map<std::string, GHFileKey> handed;
  std::string logged;
  // Raised by each GHForget. A pass copies it at the start and compares later to learn whether a
  // forget happened meanwhile.
  uint64_t gen = 0;
  std::map<std::string, GHFlight> flights;
};

ResolverState& St() {
  static ResolverState* s = new ResolverState();  // never destroyed: flights may end after main
  return *s;
}

SharedSlot<const GHReport> g_last;
SharedSlot<const std::string> g_tentative;
SharedSlot<const GHCondemnedTable> g_condemned;

constexpr size_t kMaxSentenceBytes = 512;

// Compares with the last line only, so A, A, B, A logs A, B, A. Must not be called with the state
// mutex held, since it locks it.
void GHLogOnce(const std::string& line) {
  {
    std::lock_guard lock(St().mu);
    if (St().logged == line) return;
    St().logged = line;
  }
  Log(line);
}

// Waits until either signal closes; true when the first one did.
bool WaitFirstOf(const Signal& first, const Signal& second) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared with the callbacks, so a wake still running when this function returns has a live mutex
  // to lock.
  auto w = std::make_shared<Waiter>();
  auto wake = [w] {
    std::lock_guard lock(w->mu);
    w->woken = true;
    w->cv.notify_all();
  };
  Signal::Subscription a = first.OnClose(wake);
  Signal::Subscription b = second.OnClose(wake);
  // Locked only after both subscriptions: wake takes the same mutex, so a callback run from within
  // OnClose would otherwise deadlock.
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->woken; });
  // Checks the signal, not who woke us: when both have closed the first wins, so a finished answer
  // is preferred over an ended context.
  return first.IsClosed();
}

Error StillChecking(const Error& cause) {
  return supervise::MakeNotStarted("gh", "Kesh was still checking which GitHub CLI runs", cause);
}

// A NUL cannot occur in a folder name, so the folders "/a" and "/b" give a different signature
// from one folder named "/a:/b".
std::string Signature(const std::vector<std::string>& dirs) { return Join(dirs, std::string_view("\0", 1)); }

// One pass over the candidates. Sets again when its own result was
// condemned while it ran.
Result<std::string> GHResolveOnce(const std::string& path_env, const std::string& sig,
                                  const std::vector<std::string>& dirs, bool& again) {
  ResolverState& st = St();
  uint64_t gen;
  {
    std::lock_guard lock(st.mu);
    gen = st.gen;
  }
  const std::vector<GHCandidate> cands = GHCandidates(path_env, dirs);
  // One reading decides which back-offs have expired for the whole pass. New back-offs below read
  // the clock again, because probes take time and the wait should count from the failure.
  const Time now = GHNow()();
  std::optional<GHCandidate> pick, tentative;
  std::vector<GHTried> tried;
  for (const GHCandidate& c : cands) {
    std::optional<GHVerdict> verdict;
    std::optional<GHBackoff> backoff;
    {
      std::lock_guard lock(st.mu);
      if (auto it = st.verdicts.find(c.key); it != st.verdicts.end()) verdict = it->second;
      if (auto it = st.no_answer.find(c.key.real); it != st.no_answer.end()) backoff = it->second;
    }
    if (verdict && verdict->next > now) {
      tried.push_back({c.spelled, verdict->reason});
      continue;
    }
    if (backoff && backoff->next > now) {
      // The first undecided candidate is kept as a fallback, but the loop goes on: a later copy
      // that answers its probe beats it.
      if (!tentative) tentative = c;
      continue;
    }
    const Status probe = GHProbeFn()(c.spelled);
    // The key is taken again after the probe so that a verdict is stored only against the file
    // that was really run.
    const Result<GHFileKey> again_key = GHKeyOf(c.spelled);
    if (!again_key || *again_key != c.key) {
      // The file changed while it was probed: what the probe said is about
      // another file.
      if (!tentative) tentative = c;
      continue;
    }
    if (probe) {
      std::lock_guard lock(st.mu);
      // With a changed generation the verdict may have just come from GHForget, and a successful
      // version probe must not wipe out what a real call showed.
      if (st.gen == gen) st.verdicts.erase(c.key);
      st.no_answer.erase(c.key.real);
      pick = c;
      break;
    }
    const GHRunVerdict v = GHCannotRun(c.spelled, probe);
    // Any reason at all rules the copy out here; the condemn and forget flags are not consulted.
    // An empty reason falls through to the no-answer back-off.
    if (!v.reason.empty()) {
      {
        std::lock_guard lock(st.mu);
        GHVerdict& held = st.verdicts[c.key];
        held.reason = v.reason;
        ++held.failures;
        held.next = GHNow()() + RetryStep(held.failures);
        st.no_answer.erase(c.key.real);
      }
      tried.push_back({c.spelled, v.reason});
      continue;
    }
    {
      std::lock_guard lock(st.mu);
      GHBackoff& b = st.no_answer[c.key.real];
      ++b.failures;
      b.next = GHNow()() + RetryStep(b.failures);
    }
    if (!tentative) tentative = c;
  }

  auto condemned = std::make_shared<GHCondemnedTable>();
  std::vector<std::string> fail_words, skip_words;
  for (const GHTried& t : tried) {
    condemned->emplace(t.spelled, t.reason);
    fail_words.push_back(t.spelled + " — " + t.reason);
    skip_words.push_back(t.spelled + " (" + t.reason + ")");
  }
  bool fresh;
  {
    std::lock_guard lock(st.mu);
    fresh = st.gen == gen;
    // GHForget may have published an entry during this pass. Replacing the table without merging
    // would lose it; in an undisturbed pass the new table simply replaces the old one.
    if (!fresh) {
      if (auto cur = g_condemned.load())
        for (const auto& [path, reason] : *cur) condemned->emplace(path, reason);  // earlier reason stays
    }
    // Stored under the mutex because GHForget copies, extends and stores this table under it too;
    // otherwise one update could overwrite the other.
    g_condemned.store(std::move(condemned));
  }

  const std::optional<GHCandidate> result = pick ? pick : tentative;
  // The copy about to be returned may be the one a real call just condemned. Its verdict then has
  // a future next, and the caller runs another pass, which will skip it.
  if (!fresh && result) {
    std::lock_guard lock(st.mu);
    if (auto it = st.verdicts.find(result->key); it != st.verdicts.end() && GHNow()() < it->second.next) {
      again = true;
      return Fail(MakeGHUnrunnable({{result->spelled, it->second.reason}}, true));
    }
  }
  if (result) {
    GHPick p{result->spelled, result->key.real, result->key, path_env, sig, !pick.has_value()};
    {
      std::lock_guard lock(st.mu);
      // The generation is tested again because the mutex was released since fresh was computed. A
      // stale pass still returns its path but does not store it as the pick.
      if (fresh && st.gen == gen) st.chosen = p;
      // Recorded even for a stale pass, since the caller gets the path either way and may report
      // it to GHForget.
      st.handed[p.spelled] = p.key;
    }
    // A non-null report means that the latest finished pass found nothing to hand out, so success
    // clears it.
    g_last.store(nullptr);
    g_tentative.store(p.tentative ? std::make_shared<const std::string>(p.spelled) : nullptr);
    std::string line = "gh: using " + p.spelled;
    if (!tried.empty()) line += "; skipped " + Join(skip_words, ", ");
    GHLogOnce(line);
    return p.spelled;
  }
  {
    std::lock_guard lock(st.mu);
    if (fresh) st.chosen.reset();
  }
  g_last.store(std::make_shared<const GHReport>(GHReport{tried}));
  g_tentative.store(nullptr);
  GHLogOnce(tried.empty() ? "gh: no copy found on PATH or in the usual install folders"
                          : "gh: no copy runs: " + Join(fail_words, "; "));
  return Fail(MakeGHUnrunnable(std::move(tried), false));
}

Result<std::string> GHResolve(const std::string& path_env, const std::string& sig,
                              const std::vector<std::string>& dirs) {
  Result<std::string> r = Fail(Error("gh: no resolution ran"));
  for (int run = 0; run < 3; ++run) {
    bool again = false;
    r = GHResolveOnce(path_env, sig, dirs, again);
    if (!again) break;
  }
  // After three runs that each found their pick condemned meanwhile, r is
  // the error naming that copy and its reason, never an empty path.
  return r;
}

// The single-flight entry for these inputs, started when none runs.
GHFlight JoinFlight(const std::string& path_env, const std::string& sig, const std::vector<std::string>& dirs) {
  ResolverState& st = St();
  const std::string key = path_env + std::string(1, '\0') + sig;
  std::lock_guard lock(st.mu);
  if (auto it = st.flights.find(key); it != st.flights.end()) return it->second;
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  GHFlight f{promise->get_future().share(), std::make_shared<Signal>()};
  Status started = StartDetached("the gh resolution", [promise, done = f.done, key, path_env, sig, dirs] {
    Result<std::string> r = Fail(Error(Code::kInternal, "gh: the resolution failed"));
    try {
      r = GHResolve(path_env, sig, dirs);
    } catch (const std::exception& e) {
      r = Fail(Error(Code::kInternal, std::string("gh: the resolution failed: ") + e.what()));
    }
    {
      // Erased before the answer is published, so callers arriving later start a new flight
      // instead of receiving an old result.
      std::lock_guard l(St().mu);
      St().flights.erase(key);
    }
    // Set before done closes: ResolveGH calls get() once done is closed, and that wait would
    // ignore the caller's context if the answer were not ready.
    promise->set_value(std::move(r));
    done->Close();
  });
  if (!started) {
    // This one caller gets the failure; the next starts a flight anew.
    Log("gh: " + started.error().text());
    promise->set_value(Fail(Wrap(std::move(started).error(), "gh: the resolution did not start")));
    f.done->Close();
    return f;
  }
  st.flights.emplace(key, f);
  return f;
}

std::string GetPathEnv() { return Getenv("PATH").value_or(""); }

}  // namespace

// The text is built from d->tried because tried has already been moved from.
Error MakeGHUnrunnable(std::vector<GHTried> tried, bool single, std::optional<Error> err) {
  auto d = std::make_shared<GHUnrunnableError>();
  d->tried = std::move(tried);
  d->single = single;
  d->err = std::move(err);
  Error e(Code::kNotFound, GHUnrunnableText(d->tried, d->single));
  e.WithSentinel(supervise::kErrExecNotFound);
  e.WithDetail(std::move(d));
  return e;
}

std::string GHUnrunnableText(const std::vector<GHTried>& tried, bool single) {
  if (single && tried.size() == 1)
    return fmt::format("The GitHub CLI at {} could not be started: {}. Kesh will try another copy.",
                       tried[0].spelled, tried[0].reason);
  if (tried.empty())
    return fmt::format("Kesh could not find the GitHub CLI (gh) on {}. Install it with {}, and Kesh "
                       "will start using it within a few minutes, without a restart.",
                       platform::kWords.this_machine, platform::kWords.install_gh);
  // Names up to three copies and counts the rest, dropping one name at a time while the text is
  // too long. With five copies it tries three names "and 2 more", then two names "and 3 more"; a
  // single name is returned at any length.
  size_t n = std::min<size_t>(3, tried.size());
  for (;;) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < n; ++i) parts.push_back(tried[i].spelled + " — " + tried[i].reason);
    if (tried.size() > n) parts.push_back(fmt::format("and {} more", tried.size() - n));
    std::string s = fmt::format("Kesh found the GitHub CLI (gh), but no copy of it runs on {}: {}. Install gh "
                                "with {}, and Kesh will start using it within a few minutes, without a restart.",
                                platform::kWords.this_machine, Join(parts, "; "), platform::kWords.install_gh);
    if (s.size() <= kMaxSentenceBytes || n <= 1) return s;
    --n;
  }
}

Duration RetryStep(int64_t failures) {
  static constexpr Duration kSteps[] = {15 * kSecond, 30 * kSecond, 60 * kSecond, 120 * kSecond, 300 * kSecond};
  // Clamped to 1..5 so the index stays in the table: 0 and 1 failures wait 15 s, 3 wait 60 s, and
  // 5 or 40 wait 300 s.
  const int64_t n = std::min<int64_t>(std::max<int64_t>(failures, 1), 5);
  return kSteps[n - 1];
}

// The function object is allocated and never freed, so a detached flight that outlasts main can
// still call it; the probe and folder hooks below do the same.
GHNowFn& GHNow() {
  static GHNowFn* f = new GHNowFn([] { return Now(); });
  return *f;
}

GHProbeFunc& GHProbeFn() {
  static GHProbeFunc* f = new GHProbeFunc(ProbeGH);
  return *f;
}

GHFallbackDirsFn& GHFallbackDirs() {
  static GHFallbackDirsFn* f = new GHFallbackDirsFn(DefaultGHFallbackDirs);
  return *f;
}

Duration& GHProbeLimit() {
  static Duration d = 5 * kSecond;
  return d;
}

// Read anew on each ResolveGH call, so a changed HOME changes the signature and retires the
// remembered pick. Without HOME the two per-user folders are left out.
std::vector<std::string> DefaultGHFallbackDirs() {
  std::vector<std::string> dirs(platform::kProgramDirs.begin(), platform::kProgramDirs.end());
  const std::string home = Getenv("HOME").value_or("");
  if (!home.empty()) {
    dirs.push_back(path::Join(home, ".local/bin"));
    dirs.push_back(path::Join(home, ".nix-profile/bin"));
  }
  dirs.push_back("/run/current-system/sw/bin");
  return dirs;
}

Result<GHFileKey> GHKeyOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(PathError("realpath", path, errno));
  struct stat st {};
  // Examines the resolved path, not the given one, so size and mtime belong to the file named in
  // the key even if a link is repointed in between.
  if (::stat(buf, &st) != 0) return Fail(PathError("stat", buf, errno));
  return GHFileKey{buf, static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::vector<GHCandidate> GHCandidates(std::string_view path_env, const std::vector<std::string>& fallback) {
  std::vector<std::string> dirs;
  // Relative and empty entries are dropped, as they would depend on the current folder:
  // "/usr/bin::bin:/opt/x" yields /usr/bin and /opt/x.
  for (const std::string& e : Split(path_env, ":"))
    if (HasPrefix(e, "/")) dirs.push_back(e);
  dirs.insert(dirs.end(), fallback.begin(), fallback.end());
  std::vector<GHCandidate> out;
  std::set<std::string> seen;
  for (const std::string& dir : dirs) {
    const std::string p = path::Join(dir, "gh");
    struct stat st {};
    // stat follows links, so a link to a program counts. The execute bit may belong to another
    // user; such a copy is listed and then fails its probe with EACCES.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    Result<GHFileKey> key = GHKeyOf(p);
    // If /usr/bin/gh links to /opt/gh/bin/gh and both folders are searched, only the earlier
    // spelling is kept, so one file is not probed twice.
    if (!key || !seen.insert(key->real).second) continue;
    out.push_back({p, std::move(*key)});
  }
  return out;
}

Result<std::string> ResolveGH(const Context& ctx) {
  if (auto err = ctx.Err(); !err) return Fail(StillChecking(err.error()));
  if (!supervise::LiveCallAllowed(supervise::kLiveGhEnv))
    return Fail(supervise::MakeNotStarted("gh", std::string(kGHGuardWhy), std::nullopt));
  const std::string path_env = GetPathEnv();
  const std::vector<std::string> dirs = GHFallbackDirs()();
  const std::string sig = Signature(dirs);

  ResolverState& st = St();
  std::optional<GHPick> good;
  {
    std::lock_guard lock(st.mu);
    if (st.chosen && st.chosen->path_env == path_env && st.chosen->fallback_sig == sig) {
      bool ok = !st.chosen->tentative;
      // A tentative pick is reused only until its back-off ends, then a new pass probes again. One
      // chosen because its file changed during the probe may have no back-off entry and is then
      // not reused.
      if (!ok) {
        auto it = st.no_answer.find(st.chosen->real);
        ok = it != st.no_answer.end() && GHNow()() < it->second.next;
      }
      if (ok) good = st.chosen;
    }
  }
  if (good) {
    // The file is examined outside the mutex on every reuse; an upgrade in place or a removed copy
    // fails the comparison and leads to a new resolution.
    Result<GHFileKey> key = GHKeyOf(good->spelled);
    if (key && *key == good->key) return good->spelled;
  }

  GHFlight f = JoinFlight(path_env, sig, dirs);
  // Giving up here abandons only this caller's wait; the flight keeps running and its result is
  // still remembered.
  if (!f.done->IsClosed() && !WaitFirstOf(*f.done, ctx.Done())) return Fail(StillChecking(ctx.Err().error()));
  return f.answer.get();
}

void GHForget(const std::string& path, const std::string& reason) {
  const Result<GHFileKey> key = GHKeyOf(path);
  ResolverState& st = St();
  std::lock_guard lock(st.mu);
  // Also matches by real path, so a failure reported under one spelling drops a pick stored under
  // another spelling of the same file.
  if (st.chosen && (st.chosen->spelled == path || (key && st.chosen->real == key->real))) st.chosen.reset();
  std::string kept = reason;
  auto it = st.handed.find(path);
  // If the file was replaced since it was handed out, or was never handed out, the reason says
  // nothing about the present file, so the pick is dropped without a verdict.
  if (it == st.handed.end() || !key || it->second != *key) kept.clear();
  // Raised even when nothing is condemned, so that a pass already under way does not store its
  // result as the pick.
  ++st.gen;
  if (kept.empty()) return;
  GHVerdict& v = st.verdicts[*key];
  v.reason = kept;
  ++v.failures;
  v.next = GHNow()() + RetryStep(v.failures);
  // Readers may hold the published table without a lock, so it is copied and replaced, never
  // edited.
  auto table = std::make_shared<GHCondemnedTable>();
  if (auto cur = g_condemned.load()) *table = *cur;
  (*table)[path] = kept;
  g_condemned.store(std::move(table));
}

// Sorts a failed run by what it proves about the file. An empty reason means nothing was proved:
// the run succeeded, was killed, never started, or failed in a way not recognised here.
GHRunVerdict GHCannotRun(const std::string& path, const Status& run) {
  if (run) return {};
  const Error& err = run.error();
  if (As<supervise::KilledError>(err) || As<supervise::NotStartedError>(err)) return {};
  if (const auto* se = As<supervise::StartError>(err)) {
    switch (se->err_no) {
      case ENOEXEC:
        // Linux's form of a foreign-architecture start; the ELF header tells
        // it from a file that is no program at all.
        if (platform::BuiltForOtherProcessor(path))
          return {"built for a different kind of processor; " + std::string(platform::kWords.this_machine) +
                      " cannot run it",
                  true, false};
        return {"not a program", true, false};
      case ENOENT: {
        struct stat st {};
        // Starting a program gives ENOENT both when the file is gone and when its interpreter or
        // loader is. If the file still exists, the interpreter is what is missing.
        if (::stat(path.c_str(), &st) != 0) return {"", false, true};
        return {"its interpreter is missing", true, false};
      }
      case EACCES:
        return {"Kesh is not allowed to run it", true, false};
      default:
        return {};
    }
  }
  if (const auto* x = As<supervise::ExitError>(err)) {
    const std::string_view stderr_text = TrimSpace(x->stderr_text);
    if (x->signal != 0) {
      if (HasPrefix(stderr_text, "dyld") && Contains(stderr_text, "Library not loaded"))
        return {"a library it needs is missing", true, false};
      return {"it crashed when started", false, true};
    }
    // The dynamic loader's own refusal on this platform.
    if (x->exit_code == 127 && Contains(stderr_text, "error while loading shared libraries"))
      return {"a library it needs is missing", true, false};
    if (x->exit_code != 0) return {"it failed when asked for its version", false, false};
  }
  return {};
}

std::vector<std::string> GHChildEnv(const std::vector<std::string>& extra, const std::string& dir) {
  std::vector<std::string> add;
  if (!dir.empty()) add.push_back("PWD=" + dir);
  add.insert(add.end(), extra.begin(), extra.end());
  std::set<std::string, std::less<>> names;
  // Names being set are collected first so inherited entries can be left out: with dir "/w", an
  // inherited PWD=/home is dropped and PWD=/w added, instead of both reaching the child.
  for (const std::string& e : add) names.insert(std::string(Cut(e, "=").before));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!names.contains(Cut(entry, "=").before)) env.emplace_back(entry);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

Status ProbeGH(const std::string& path) {
  if (!supervise::LiveCallAllowed(supervise::kLiveGhEnv))
    return Fail(supervise::MakeNotStarted("gh", std::string(kGHGuardWhy), std::nullopt));
  supervise::Limits limits;
  limits.kind = "gh";
  limits.deadline = GHProbeLimit();
  limits.max_stdout = 4096;  // a version line
  limits.end_past_max = true;
  // GHCannotRun matches English error text, which LC_ALL=C asks for; the other entries turn off
  // update notices, prompts and colour.
  const std::vector<std::string> env =
      GHChildEnv({"GH_NO_UPDATE_NOTIFIER=1", "GH_PROMPT_DISABLED=1", "NO_COLOR=1", "LC_ALL=C"});
  // A background context, because one probe may serve many waiting callers and none of them should
  // end it by giving up; the deadline bounds it instead.
  supervise::RunResult r = supervise::Run(Context::Background(), limits, [&](const Context&) {
    supervise::Command c;
    c.argv = {path, "--version"};
    c.env = env;
    return c;
  });
  return r.status;
}

std::shared_ptr<const GHReport> GHLast() { return g_last.load(); }
std::shared_ptr<const std::string> GHTentative() { return g_tentative.load(); }
std::shared_ptr<const GHCondemnedTable> GHCondemned() { return g_condemned.load(); }

void ResetGHResolverForTests() {
  ResolverState& st = St();
  {
    std::lock_guard lock(st.mu);
    st.chosen.reset();
    st.verdicts.clear();
    st.no_answer.clear();
    st.handed.clear();
    st.logged.clear();
    // Raised, not zeroed, so a generation copied before the reset cannot match again.
    ++st.gen;
  }
  g_last.store(nullptr);
  g_tentative.store(nullptr);
  g_condemned.store(nullptr);
  GHNow() = [] { return Now(); };
  GHProbeFn() = ProbeGH;
  GHFallbackDirs() = DefaultGHFallbackDirs;
  GHProbeLimit() = 5 * kSecond;
}

}  // namespace kesh::outputs
