/*
 * Reads or changes this machine's worker-slot settings, then prints one view joined from three
 * readings: the store's slots, the current folder's repository settings, and a load check against
 * the busy line in force. runWorkSlots settles help, then --propose, then the flags, all before it
 * loads the config or opens a store, so a usage error touches nothing. A change goes through the
 * writable store and a plain reading through readSlotsView; both give the same work::SlotsView, so
 * everything after them is shared. The text is built up even with --json, where the record is
 * printed in its place.
 */
#include "cli/work/work_slots.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "cli/work/work_verb.h"
#include "platform/words.h"
#include "procs/load.h"
#include "slotlimit/slotlimit.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"
#include "worktool/slots.h"
#include "worktool/texts.h"

namespace kesh::cli {

namespace {

// Bounds the context passed to the store's slot calls. The opens take no context, and the load
// check runs after cancel, so neither is held to it.
constexpr Duration kSlotsStoreBound = 10 * kSecond;

// Ties the word used in settings and output to the line CheckMac measures against, so picking one
// of the two constants below settles both.
struct slotsBusyLine {
  std::string_view word;
  procs::BusyLine line;
};
constexpr slotsBusyLine responsiveLine{"responsive", worktool::kResponsiveBusyLine};
constexpr slotsBusyLine soonerLine{"sooner", worktool::kSoonerBusyLine};

// For an open that succeeds but yields a null store; an open that fails keeps its own error.
Error notASlotStore() {
  return Error(Code::kFailedPrecondition, "worker slots are kept only in " +
                                              std::string(platform::kWords.this_machine) + "'s own work store");
}

// Gives an empty string when getcwd fails, which includes a path too long for the buffer; the
// caller passes that on to RepoSettings as it is.
std::string slotsHereFolder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// Strips spaces and one leading plus first, because from_chars accepts neither. " +4 " gives 4,
// while "", "4x" and a number too large for int give nullopt. The range is not judged here: 99
// parses and goes on to the store.
std::optional<int> slotsWholeNumber(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit without an error, so "4x" is
  // caught only by comparing the end pointer.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// What `kesh work slots` shows, as facts for --json: the same reading as
// the text.
struct SlotsShownHeld {
  std::string id, session, agent, repository, task;
  Time reserved_at{}, lease_expires_at{};
};
KESH_JSON_RECORD(SlotsShownHeld, KESH_F(id, "id"), KESH_F(session, "session", json::kOmitEmpty),
                 KESH_F(agent, "agent", json::kOmitEmpty), KESH_F(repository, "repository", json::kOmitEmpty),
                 KESH_F(task, "task", json::kOmitEmpty), KESH_F(reserved_at, "reserved_at", json::kTimeSeconds),
                 KESH_F(lease_expires_at, "lease_expires_at", json::kTimeSeconds));
struct SlotsShown {
  // The machine's own limit. The one in force is this or repository_limit, whichever is smaller,
  // when the repository sets one; slot_free already takes that into account.
  int64_t limit = 0;
  int64_t repository_limit = 0;
  std::string repository_note;
  std::vector<SlotsShownHeld> held;
  std::string prefer;
  std::string busy_line;
  bool busy_line_from_repository = false;
  double load1 = 0;
  int64_t cores = 0;
  int64_t free_memory_pct = 0;
  // When this is set, the text prints it in place of the load figures, so a reader of the JSON
  // should look here before using load1, cores or free_memory_pct.
  std::string load_skipped;
  bool busy = false;
  bool slot_free = false;
};
KESH_JSON_RECORD(SlotsShown, KESH_F(limit, "limit"), KESH_F(repository_limit, "repository_limit", json::kOmitEmpty),
                 KESH_F(repository_note, "repository_note", json::kOmitEmpty),
                 KESH_F(held, "held", json::kAlwaysArray), KESH_F(prefer, "prefer"), KESH_F(busy_line, "busy_line"),
                 KESH_F(busy_line_from_repository, "busy_line_from_repository"), KESH_F(load1, "load1"),
                 KESH_F(cores, "cores"), KESH_F(free_memory_pct, "free_memory_pct"),
                 KESH_F(load_skipped, "load_skipped", json::kOmitEmpty), KESH_F(busy, "busy"),
                 KESH_F(slot_free, "slot_free"));

// Tried on the raw arguments before any flag is parsed, so `--limit help` prints the usage and
// exits 0.
bool slotsHelpWord(const std::string& w) { return w == "-h" || w == "help" || w == "-help" || w == "--help"; }

}  // namespace

Result<work::SlotsView> readSlotsView(const Context& ctx, const config::Config& cfg) {
  const std::string db = cfg.StateDir.empty() ? std::string() : cfg.StateDir + "/work.db";
  // The existence test comes before the open, so an absent store is answered with values and not
  // with an opening error.
  if (db.empty() || ::access(db.c_str(), F_OK) != 0) return work::SlotsView{{}, 3, "responsive"};
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<work::SQLite> store, workbridge::OpenWorkStoreReadOnly(cfg));
  if (!store) return Fail(notASlotStore());
  // The result is held, value or error, so that the store is closed on both paths before it is
  // returned.
  Result<work::SlotsView> view = store->Capabilities().slots->Slots(ctx);
  (void)store->core().Close();
  return view;
}

// Needs only the machine's cores and memory, so it loads no config and opens no store. Any word
// other than --propose is refused, --json included.
int runWorkSlotsPropose(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                        std::string_view usage) {
  if (std::any_of(args.begin(), args.end(), [](const std::string& w) { return w != "--propose"; })) {
    Put(err, "kesh work slots: --propose is said alone. " + std::string(usage) + "\n");
    return 2;
  }
  // A failed read and a read of unusable numbers end in the same message, so ProposalWords gets
  // only positive cores and non-zero memory.
  Result<procs::MacSize> size = procs::ReadMacSize();
  std::string problem;
  if (!size) {
    problem = size.error().text();
  } else if (size->Cores <= 0 || size->MemoryBytes == 0) {
    problem = "it reported 0 cores or no memory";
  }
  if (!problem.empty()) {
    Put(err, "kesh work slots: Kesh could not read " + std::string(platform::kWords.this_machine) +
                 "'s cores and memory (" + problem + "), so it proposes no number.\n");
    return 1;
  }
  Put(out, procs::ProposalWords(size->Cores, size->MemoryBytes) + "\n");
  return 0;
}

int runWorkSlots(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const std::string usage(kWorkSlotsUsage);
  if (std::any_of(args.begin(), args.end(), slotsHelpWord)) {
    Put(out, usage + "\n");
    return 0;
  }
  // Passed on with the full arguments, so that words beside --propose are refused there and not
  // silently dropped.
  if (std::find(args.begin(), args.end(), "--propose") != args.end())
    return runWorkSlotsPropose(args, out, err, usage);
  std::vector<std::string> words = args;
  const bool as_json = TakeJsonFlag(words);
  // The flags are taken in a chain, each from what the one before left over. Whatever remains in
  // limit.rest is known to none of them: `--limit 4 --json extra` leaves "extra", which is
  // refused.
  TakenFlag prefer = TakeFlag(words, "--prefer");
  TakenFlag limit;
  std::string problem = prefer.refusal;
  if (problem.empty()) {
    limit = TakeFlag(prefer.rest, "--limit");
    problem = limit.refusal;
    if (problem.empty() && !limit.rest.empty() && limit.rest.front().size() > 1 && limit.rest.front()[0] == '-')
      return RefuseFlag(err, "work slots", limit.rest.front());
    if (problem.empty() && !limit.rest.empty()) problem = Quote(limit.rest.front()) + " is not an option.";
  }
  if (!problem.empty()) {
    Put(err, "kesh work slots: " + problem + " " + usage + "\n");
    return 2;
  }
  std::optional<int> new_limit;
  if (limit.given) {
    new_limit = slotsWholeNumber(limit.value);
    if (!new_limit) {
      Put(err, "kesh work slots: " + Quote(limit.value) + " is not a number. " + usage + "\n");
      return 2;
    }
  }

  const config::Config cfg = config::Load();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSlotsStoreBound);
  work::SlotsView view;
  if (limit.given || prefer.given) {
    Result<std::unique_ptr<work::SQLite>> opened = workbridge::OpenWorkStore(cfg, workbridge::WorkHooks{});
    // Turns a null store into an error, so the one check below covers both cases and the later
    // dereference is valid.
    if (opened && !*opened) opened = Fail(notASlotStore());
    if (!opened) {
      Put(err, "kesh work slots: " + worktool::workErrorText(opened.error()) + "\n");
      return 1;
    }
    work::SlotSettings set;
    // Stays unset unless --limit was given, as Prefer does without --prefer, so changing one
    // setting says nothing about the other.
    set.Limit = new_limit;
    if (prefer.given) set.Prefer = prefer.value;
    Result<work::SlotsView> changed = (*opened)->Capabilities().slots->SetSlotSettings(ctx, set);
    (void)(*opened)->core().Close();
    if (!changed) {
      Put(err, "kesh work slots: " + worktool::workErrorText(changed.error()) + "\n");
      return AsRefusal(changed.error()) != nullptr ? 2 : 1;
    }
    view = std::move(*changed);
  } else {
    Result<work::SlotsView> read = readSlotsView(ctx, cfg);
    if (!read) {
      Put(err, "kesh work slots: " + worktool::workErrorText(read.error()) + "\n");
      return 1;
    }
    view = std::move(*read);
  }
  cancel();

  const slotlimit::Reading repo = slotlimit::RepoSettings(slotsHereFolder());
  const Time now = Now();
  const std::string machine(platform::kWords.this_machine);
  std::string text = worktool::slotsReadText(view, repo.settings.limit, now) + "\n";
  // A note about the repository's settings is shown beside the reading and does not stop the run.
  if (!repo.note.empty()) text += repo.note + "\n";

  // The looser line needs both sides. Machine "sooner" with a repository that says nothing gives
  // sooner; machine "sooner" with repository "responsive", or the reverse, gives responsive.
  const bool sooner = view.Prefer == soonerLine.word &&
                      (repo.settings.prefer.empty() || repo.settings.prefer == soonerLine.word);
  const slotsBusyLine& in_force = sooner ? soonerLine : responsiveLine;
  const procs::MacCheck check = procs::CheckMac(in_force.line);
  if (!check.skipped.empty()) {
    text += check.skipped + "\n";
  } else {
    char buf[160];
    std::snprintf(buf, sizeof buf, "load %.1f on %lld cores, %lld%% of memory free", check.reading.Load1,
                  static_cast<long long>(check.reading.Cores), static_cast<long long>(check.reading.FreePct));
    text += std::string(buf) + "\n";
  }
  if (in_force.word == view.Prefer) {
    text += "Busy line: " + std::string(in_force.word) + " (" + machine + "'s).\n";
  } else {
    text += "Busy line: " + std::string(in_force.word) + " (this repository's; the " +
            std::string(platform::kWords.machine) + "'s is " + view.Prefer + ").\n";
  }
  if (repo.settings.prefer == soonerLine.word && view.Prefer != soonerLine.word) {
    text += "This repository's .kesh/workers.toml asks for the \"sooner\" busy line, but " + machine +
            "'s line is \"responsive\", and a repository may only make it stricter; `kesh work slots --prefer "
            "sooner` changes the " +
            std::string(platform::kWords.machine) + "'s.\n";
  }
  // A repository can lower the limit but not raise it, and 0 means it sets none. With a machine
  // limit of 3, a repository's 2 gives 2, while 5 or 0 gives 3.
  const int limit_in_force =
      repo.settings.limit > 0 && repo.settings.limit < view.Limit ? repo.settings.limit : view.Limit;
  if (as_json) {
    SlotsShown shown;
    shown.limit = view.Limit;
    shown.repository_limit = repo.settings.limit;
    shown.repository_note = repo.note;
    for (const work::Slot& h : view.Held) {
      shown.held.push_back({h.ID, h.Session, h.Agent, h.Repository, h.Task, h.ReservedAt, h.LeaseExpiresAt});
    }
    shown.prefer = view.Prefer;
    shown.busy_line = std::string(in_force.word);
    shown.busy_line_from_repository = in_force.word != view.Prefer;
    shown.load1 = check.reading.Load1;
    shown.cores = check.reading.Cores;
    shown.free_memory_pct = check.reading.FreePct;
    shown.load_skipped = check.skipped;
    shown.busy = check.busy;
    // Must agree with the closing sentence of the text below: 2 held under a limit of 3 is free
    // only while the machine is not busy.
    shown.slot_free = static_cast<int>(view.Held.size()) < limit_in_force && !check.busy;
    return PutJSON(out, err, "kesh work slots", shown);
  }
  // The count is tested before the load, so a full and busy machine reads as having no free slot.
  // It is >= because the count can stand above the limit, such as 3 held where a repository allows
  // 2.
  if (static_cast<int>(view.Held.size()) >= limit_in_force) {
    text += "no slot is free\n";
  } else if (check.busy) {
    text += "the " + std::string(platform::kWords.machine) + " is busy\n";
  } else {
    text += "a slot is free\n";
  }
  Put(out, text);
  return 0;
}

}  // namespace kesh::cli
