/*
 * Turns questions whose session ended recently enough into "paused" entries, and later words the
 * reason why such a line has gone. The two steps meet in text: lostQuestions builds an ID like
 * "lost:ses-1/q1" and a headline that opens with the agent's name, and lostLeftWhy takes both
 * apart again from a stored item. A change to either format has to be made on both sides.
 */
#include "topics/scratchpad/lost.h"

#include "base/strings.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/wording.h"

namespace kesh::topics::scratchpad {

namespace {

// lostLeftWhy cuts the headline here to get the agent's name back, so after a rewording, headlines
// stored earlier no longer split.
constexpr std::string_view kAskedYou = " asked you something";

}  // namespace

std::string scratchAskingLine(std::string_view question) {
  std::string first;
  for (const std::string& raw : Split(question, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    if (line.ends_with('?')) return std::string(line);
    if (first.empty()) first = std::string(line);
  }
  return first;
}

void scratchBuild::lostQuestions() {
  for (const scratchLostQuestion& q : in.LostQuestions) {
    // An end exactly at since is still listed. lostLeftWhy compares with the same strict <, so a
    // question is never both listed and past its days.
    if (IsZero(q.EndedAt) || q.EndedAt < since) continue;
    const std::string name(TrimSpace(q.Agent));
    const std::string agent = name.empty() ? "an assistant" : name;
    const std::string lead = name.empty() ? "An assistant" : name;
    std::string headline = lead + std::string(kAskedYou) + ", and its session ended before you answered";
    // Cut before the quotes go on, so the closing quote survives a long line.
    if (std::string line = scratchCutWords(scratchAskingLine(q.Question), 120); !line.empty())
      headline += ": \"" + line + "\"";
    scratchpadEntry e;
    e.ID = "lost:" + q.Session + "/" + q.ID;
    e.Kind = "paused";
    e.State = std::string(kScratchStateItem);
    e.Headline = std::move(headline);
    e.Words = scratchClip(TrimSpace(q.Question), 280);
    e.SaidBy = agent;
    e.Source.Kind = "lost_question";
    e.Source.Label = agent + std::string(kScratchDot) + "session ended " + day(q.EndedAt) + " " +
                     clock(q.EndedAt);
    e.Source.Session = q.Session;
    e.Source.ToolUseID = q.ID;
    e.Check.Text = "Its session has ended, so nobody can answer this question now.";
    e.CheckVersion = scratchHash({"lost", q.Session, q.ID});
    e.section = "paused";
    e.at = q.EndedAt;
    entries.push_back(std::move(e));
  }
}

std::string scratchBuild::lostLeftWhy(const ScratchpadItem& item) const {
  const std::string_view headline = item.Headline;
  const size_t asked = headline.find(kAskedYou);
  const std::string lead(asked == std::string_view::npos ? headline : headline.substr(0, asked));
  const std::string who = lead == "An assistant" ? "an assistant" : lead;
  const std::string_view key = TrimPrefix(item.Fingerprint, "lost:");
  const std::string session(key.substr(0, key.find('/')));
  // Tried before the session word, so the passed days win even when LostSessions has an entry.
  for (const scratchLostQuestion& q : in.LostQuestions)
    if (q.Session + "/" + q.ID == key && q.EndedAt < since)
      return "3 days have passed since " + who + "'s session ended.";
  std::string_view word;
  if (in.LostSessions)
    if (auto it = in.LostSessions->find(session); it != in.LostSessions->end()) word = it->second;
  if (word == "gone") return "Kesh no longer has a record of " + who + "'s session.";
  if (word == "live") return lead + "'s session came back, so its question is no longer lost.";
  return lead + "'s question is no longer open.";
}

}  // namespace kesh::topics::scratchpad
