#include "worktool/offers.h"

#include <algorithm>
#include <vector>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "work/core/records.h"
#include "work/core/repository.h"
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

namespace {

constexpr std::string_view kPreparedKeys[] = {"decision", "context", "reason", "suggested"};

std::string preparedKeysJoined(bool quoted) {
  std::string out;
  for (std::string_view k : kPreparedKeys) {
    if (!out.empty()) out += ", ";
    out += quoted ? "`" + std::string(k) + "`" : std::string(k);
  }
  return out;
}

}  // namespace

Result<std::optional<work::QuestionPrepared>> preparedOf(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  if (text.empty() || text == "null") return std::optional<work::QuestionPrepared>();
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc || !doc->root().IsObject()) {
    Result<work::QuestionPrepared> decoded = json::Decode<work::QuestionPrepared>(text);
    const std::string why = !doc ? doc.error().text()
                            : decoded ? "it is " + std::string(doc->root().KindName())
                                      : decoded.error().text();
    return std::unexpected(MakeRefusal("`prepared` must be an object with the keys " + preparedKeysJoined(false) +
                                       ": " + why + ". Nothing was stored."));
  }
  std::vector<std::string> unknown;
  doc->root().ForEachMember([&unknown](std::string_view key, json::Value) {
    if (std::find(std::begin(kPreparedKeys), std::end(kPreparedKeys), key) == std::end(kPreparedKeys))
      unknown.emplace_back("`" + std::string(key) + "`");
    return true;
  });
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    std::string named;
    for (const std::string& u : unknown) named += (named.empty() ? "" : ", ") + u;
    return std::unexpected(MakeRefusal("`prepared` has no " + named + " — its keys are " + preparedKeysJoined(true) +
                                       ", each Mirel's words as written. Nothing was stored."));
  }
  Result<work::QuestionPrepared> decoded = json::Decode<work::QuestionPrepared>(text);
  if (!decoded)
    return std::unexpected(MakeRefusal("`prepared`'s " + preparedKeysJoined(false) +
                                       " must each be text: " + decoded.error().text() + ". Nothing was stored."));
  return std::optional<work::QuestionPrepared>(std::move(*decoded));
}

std::string preparedLines(const work::QuestionPrepared& p, std::string_view lead) {
  std::string out;
  auto line = [&out, lead](std::string_view label, const std::string& words) {
    if (!words.empty()) out += std::string(lead) + std::string(label) + ": " + words;
  };
  line("deciding", p.Decision);
  line("context", p.Context);
  line("reason", p.Reason);
  line("suggested", p.Suggested);
  return out;
}

std::string readingHeading(const work::HumanRequest& q) {
  std::string out = "Mirel's reading";
  if (q.PreparedReading > 0) out += " R-" + std::to_string(q.PreparedReading);
  if (!q.PreparedBy.empty()) out += ", stored by " + q.PreparedBy;
  return out + ", as filed";
}

std::string askedPreparedText(const work::HumanRequest& q) {
  if (!q.Prepared) return "";
  return "\n" + readingHeading(q) + ":" + preparedLines(*q.Prepared, "\n  ");
}

std::string optionLines(const work::HumanRequest& q) {
  std::string out;
  for (const work::QuestionOption& o : q.Options) {
    out += "\n  " + o.ID + "  " + o.Label;
    for (const std::string& r : q.Recommended)
      if (r == o.ID) out += "  (you recommend this one)";
  }
  return out;
}

std::string ruleKeyText(const work::HumanRequest& q) {
  if (!q.RuleKeyDropped.empty())
    return "\nThe rule key was not kept, because " + q.RuleKeyDropped + ". The question is filed without one.";
  if (!q.RuleKey.empty()) return "\nFiled under the rule key " + Quote(q.RuleKey) + ".";
  return "";
}

std::string draftAskedText(const work::HumanRequest& q) {
  return "asked your owner about draft " + q.TaskID + " on the board: " + Quote(q.Question) +
         "\nKesh attached the choices:" + optionLines(q) + "\nNothing was claimed or released, and " + q.TaskID +
         " stays a draft until your owner answers; Kesh carries out their answer itself. Go on with your work — do "
         "not wait. If they answer you in this session instead, relay it with `file`, `withdraw` or `fold`, their "
         "words in `instruction`." +
         ruleKeyText(q);
}

}  // namespace kesh::worktool
