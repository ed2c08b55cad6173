#include "worktool/offers.h"

#include "base/strconv.h"
#include "base/strings.h"
#include "work/records.h"
#include "work/repository.h"
#include "worktool/texts.h"

namespace kesh::worktool {

namespace {

std::string offersCheckpointText(const work::Offer& o) {
  std::string s = o.Checkpoint;
  if (!o.CheckpointBranch.empty() && !o.CheckpointSHA.empty())
    s += " — on " + o.CheckpointBranch + "@" + o.CheckpointSHA;
  else if (!o.CheckpointBranch.empty())
    s += " — on " + o.CheckpointBranch;
  else if (!o.CheckpointSHA.empty())
    s += " — on " + o.CheckpointSHA;
  return s;
}

void appendOffersHeldLines(std::string& out, const work::Offers& offers) {
  for (const std::string& h : offers.Held) out += h + "\n";
  for (const std::string& t : offers.Taken) out += t + "\n";
}

}  // namespace

std::string offersText(std::string_view standing,
                       const std::function<std::string(std::string_view)>& short_name,
                       const work::Offers& offers) {
  std::string out;
  if (offers.Offers.empty()) {
    std::string reason(TrimSpace(offers.Reason));
    if (reason.empty()) reason = "there is no work ready for you right now.";
    out = reason + "\n";
    if (offers.Held.empty() && offers.Taken.empty())
      return out + "Nothing is claimable, so there is nothing to wait for: stop, and say so.";
    appendOffersHeldLines(out, offers);
    return out +
           "None of that is yours to take: claim nothing, stop, and say what is holding it. The session it is "
           "held for will continue it — or its own ending releases it and it comes back to the pool.";
  }
  out = workCount(static_cast<int64_t>(offers.Offers.size()), "task") + ", continuations first:\n";
  for (const work::Offer& o : offers.Offers) {
    out += "  " + o.Task.ID + "  " + o.Task.Title;
    if (o.Continuation) out += "  [continuation]";
    out += "\n";
    if (!o.Task.Repository.empty() && !standing.empty() && !work::SameRepository(o.Task.Repository, standing)) {
      std::string name = short_name ? short_name(o.Task.Repository) : o.Task.Repository;
      out += "      in " + name + " — your workspace holds it; it is not where you are standing.\n";
    }
    if (!o.Note.empty()) out += "      " + o.Note + "\n";
    if (!o.RefState.empty()) out += "      " + o.RefState + "\n";
    if (!o.Checkpoint.empty())
      out += "      checkpoint: " + offersCheckpointText(o) + " — read it before you start.\n";
    if (o.Answer)
      out += "      the answer to " + Quote(o.Answer->Question) + " is: " + work::Said(*o.Answer) + "\n";
    std::string added = work::AddendaText(o.Task.ID, o.Addenda);
    if (!added.empty()) out += "     " + ReplaceAll(added, "\n", "\n    ") + "\n";
  }
  appendOffersHeldLines(out, offers);
  return out + "Take one with `work claim <id>`. The first is offered first for a reason.";
}

}  // namespace kesh::worktool
