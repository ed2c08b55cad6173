/*
 * Carries out the worker-slot actions and turns each outcome into one reply text with a failed
 * flag. workSlotCall is the way in: it finds the slot store, turns away credited helpers that want
 * to reserve or release, and passes a reserve on to slotReserve. Release and listing share one
 * read of the repository's settings. Side remarks, such as a settings file that could not be read,
 * travel as note lines after the main sentence and do not fail the call.
 */
#include "worktool/slots.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "platform/words.h"
#include "registry/bind.h"
#include "registry/model.h"
#include "registry/store.h"
#include "slotlimit/slotlimit.h"
#include "work/verbs.h"
#include "worktool/texts.h"

namespace kesh::worktool {

namespace {

// A limit of 0 with an empty prefer stands for a repository that asks for nothing; note is a
// sentence for the reply.
struct slotRepoSettings {
  int limit = 0;
  std::string prefer;
  std::string note;
};

slotRepoSettings slotSettingsOf(const WorkCaller& caller) {
  if (TrimSpace(caller.Cwd).empty())
    return {0, "", "Kesh could not tell which checkout this session stands in, so no repository limit was read."};
  const slotlimit::Reading r = slotlimit::RepoSettings(caller.Cwd);
  return {r.settings.limit, r.settings.prefer, r.note};
}

// Starts each non-empty note on a new line, so the result can be appended to a sentence as it is:
// {"", "a"} gives "\na", and all-empty notes give "".
std::string slotNoteLines(std::initializer_list<std::string_view> notes) {
  std::string out;
  for (std::string_view n : notes)
    if (!n.empty()) out += "\n" + std::string(n);
  return out;
}

workSlotReply slotReserve(const Context& ctx, work::SlotStore& slots, const WorkCaller& caller,
                          const workSlotArgs& args, const std::string& state_dir) {
  // A slot of blanks counts as none. A named slot skips the load check and the settings read, so
  // repo.limit stays 0 in the request below.
  const bool naming = !TrimSpace(args.Slot).empty();
  slotRepoSettings repo;
  std::string note2, note3;
  if (!naming) {
    // A load that fails even the looser line is refused here, before the settings file or the
    // store is read, so this refusal carries no notes.
    const procs::MacCheck loose = procs::CheckMac(kSoonerBusyLine, workSlotLoadReader());
    if (loose.busy) return {procs::BusyRefusal(loose.reading, kSoonerBusyLine), true};
    repo = slotSettingsOf(caller);
    const std::string mac_line = slots.BusyLine(ctx);
    if (repo.prefer == "sooner" && mac_line != "sooner")
      note2 = "This repository's .kesh/workers.toml asks for the \"sooner\" busy line, but " +
              std::string(platform::kWords.this_machine) +
              "'s line is \"responsive\", and a repository may only make it stricter; `kesh work slots --prefer "
              "sooner` changes the " +
              std::string(platform::kWords.machine) + "'s.";
    // The looser line needs the machine to say "sooner" and the repository to agree or stay
    // silent. Any other value on either side gives the responsive line, so a repository can
    // tighten but not loosen.
    const bool sooner = mac_line == "sooner" && (repo.prefer.empty() || repo.prefer == "sooner");
    const procs::BusyLine& line = sooner ? kSoonerBusyLine : kResponsiveBusyLine;
    // Without a reading there is nothing to judge a second time; the reason is kept in skipped and
    // becomes note3. With one, the refusal quotes the very reading that was judged.
    if (loose.skipped.empty()) {
      // The same reading, against the line in force.
      const procs::MacCheck strict = procs::CheckMac(line, [&loose] { return Result<procs::MacLoad>(loose.reading); });
      if (strict.busy)
        return {procs::BusyRefusal(loose.reading, line) + slotNoteLines({repo.note, note2}), true};
    }
    note3 = loose.skipped;
  }
  work::ReserveSlotReq req;
  req.Session = caller.Session;
  req.Agent = caller.Agent;
  req.Repository = caller.Repository;
  req.Helper = args.Helper;
  req.Slot = args.Slot;
  req.Task = args.Task;
  req.RepoLimit = repo.limit;
  const std::string notes = slotNoteLines({repo.note, note2, note3});
  // req is moved from here, so the lines below take the helper from args.
  Result<work::Slot> s = slots.ReserveSlot(ctx, std::move(req));
  if (!s) return {workErrorText(s.error()) + notes, true};
  std::string text = s->Sentence;
  const std::string helper(TrimSpace(args.Helper));
  // Added after the store accepted the call, so a mistaken helper name brings a warning and not a
  // failure.
  if (naming && helperIsAnAgentName(state_dir, caller.Session, helper))
    text += " " + helper +
            " is the agent name of a helper in this session, not its id: name the helper by the id its launch "
            "returned (the Agent tool's agent_id, or codex-child: followed by what spawn_agent gave back — on "
            "Codex 0.163.0 a path, codex-child:/root/<task_name>), or Kesh cannot see it end.";
  return {text + notes, false};
}

}  // namespace

procs::MacLoadReader& workSlotLoadReader() {
  // One reader for the whole process, handed out by reference: a reader assigned through it stays
  // until another is assigned.
  static procs::MacLoadReader reader = procs::ReadMacLoad;
  return reader;
}

std::string slotsReadText(const work::SlotsView& view, int repo_limit, Time now) {
  std::string text = "Worker slots on " + std::string(platform::kWords.this_machine) + ": " +
                     work::SlotCountWords(static_cast<int>(view.Held.size()), view.Limit, repo_limit) + ".";
  for (const work::Slot& s : view.Held) text += "\n  " + work::SlotHolderLine(now, s);
  return text;
}

bool helperIsAnAgentName(const std::string& state_dir, std::string_view session, std::string_view helper) {
  if (helper.empty() || session.empty()) return false;
  // threads below refers into this snapshot, so st has to live until the last loop ends.
  std::shared_ptr<const registry::State> st = registry::Registry::ReadSnapshotOf(state_dir);
  if (!st) return false;
  auto it = st->Sessions.find(std::string(session));
  if (it == st->Sessions.end() || !it->second) return false;
  const auto& threads = it->second->Threads;
  // Ids are checked over all threads before any type is. In a single loop, an early thread of type
  // "x" would answer true although a later thread has the id "x".
  for (const auto& [key, th] : threads)
    if (th.ID == helper || key == helper) return false;
  for (const auto& [key, th] : threads)
    if (registry::TypeNamesAgent(th.Type, helper)) return true;
  return false;
}

workSlotReply workSlotCall(const Context& ctx, work::Store& store, const WorkCaller& caller, std::string_view action,
                           const workSlotArgs& args, const std::string& state_dir) {
  work::SlotStore* slots = store.Capabilities().slots;
  if (slots == nullptr)
    return {"worker slots are kept only in " + std::string(platform::kWords.this_machine) + "'s own work store",
            true};
  if (caller.Credited && (action == "reserve" || action == "release"))
    return {"A worker slot is held by the run that starts helpers, and this call came from a helper launched as " +
                caller.Agent + ". Only the session that started it may " + std::string(action) + " a slot.",
            true};
  if (action == "reserve") return slotReserve(ctx, *slots, caller, args, state_dir);
  const slotRepoSettings repo = slotSettingsOf(caller);
  const std::string note = slotNoteLines({repo.note});
  if (action == "release") {
    Result<std::pair<bool, work::Slot>> r = slots->ReleaseSlot(ctx, caller.Session, args.Slot, repo.limit);
    if (!r) return {workErrorText(r.error()) + note, true};
    return {r->second.Sentence + note, false};
  }
  // Any action other than reserve and release ends up here and is answered with the listing.
  Result<work::SlotsView> view = slots->Slots(ctx);
  if (!view) return {workErrorText(view.error()), true};
  return {slotsReadText(*view, repo.limit, Now()) + note, false};
}

}  // namespace kesh::worktool
