/*
 * Composes the short board overview and the labels that say where an overview came from.
 * ComposeOverview joins a working, a landed and a ready sentence, then shortens the result to a
 * byte limit by dropping sentences from the end. The label functions read a SummaryOverview's
 * tier, input count and time, and take the current time as an argument, so their output depends on
 * their inputs alone.
 */
#include "team/words.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "team/internal/words_internal.h"
#include "team/overview_facts.h"
#include "team/summary.h"

namespace kesh::team {
namespace {

// The longest composed overview, in bytes.
constexpr size_t kOverviewMaxBytes = 600;

std::string WorkingSentence(const std::vector<overviewAgent>& agents) {
  if (agents.empty()) return "No agents are working.";
  std::vector<std::string> entries;
  for (const overviewAgent& a : agents) {
    // Agents without a goal are skipped and not counted in the sentence: four agents of whom one
    // has no goal read "3 agents working". The full count is used only when no agent has a goal.
    if (a.goal.empty()) continue;
    entries.push_back(internal::Cat({a.name, " on ", lowerFirst(TrimSuffix(a.goal, "."))}));
  }
  if (entries.empty()) return plural(static_cast<int64_t>(agents.size()), "agent") + " working.";
  return internal::Cat({plural(static_cast<int64_t>(entries.size()), "agent"), " working: ",
                        joinClause(entries, 2), "."});
}

std::string LandedSentence(const std::vector<overviewDone>& done) {
  if (done.empty()) return "Nothing landed today.";
  std::vector<std::string> texts;
  texts.reserve(done.size());
  // Drops one full stop, because the sentence adds its own at the end.
  for (const overviewDone& d : done) texts.emplace_back(TrimSuffix(d.text, "."));
  return internal::Cat({"Landed today: ", joinClause(texts, 2), "."});
}

}  // namespace

std::string ComposeOverview(const overviewFacts& facts) {
  std::vector<std::string> sentences = {
      WorkingSentence(facts.agents),
      LandedSentence(facts.done),
      facts.counts.ready > 0 ? std::to_string(facts.counts.ready) + " ready." : "Nothing is ready.",
  };
  std::string text = Join(sentences, " ");
  // The last sentence goes first: ready, then landed. The working sentence is never dropped, so
  // the loop ends with at least one.
  while (text.size() > kOverviewMaxBytes && sentences.size() > 1) {
    sentences.pop_back();
    text = Join(sentences, " ");
  }
  // Reached only when the working sentence alone is over the limit; it is replaced, not cut in the
  // middle.
  if (text.size() > kOverviewMaxBytes) {
    return "This board is too large to summarise in three sentences.";
  }
  return text;
}

std::string_view OverviewFirstDue() {
  // Static, so the returned view stays valid after the call; a local string would leave it
  // dangling.
  static const std::string kText =
      "not written yet — the first one is due after " + spelled(5 * kMinute);
  return kText;
}

std::string OverviewTierLabel(std::string_view tier, int64_t inputs, Duration age, bool dated) {
  std::string out = internal::Cat(
      {"overview · ", tier == kTierWritten ? "written by Kesh from" : "composed from", " ",
       std::to_string(inputs), inputs == 1 ? " summary" : " summaries"});
  if (dated) out += internal::Cat({" · ", Age(age), " ago"});
  return out;
}

// A zero time means the overview has no date, so the label leaves out the age instead of measuring
// it from the zero time.
std::string OverviewTierLabelAt(const SummaryOverview& overview, Time now) {
  const bool dated = !IsZero(overview.at);
  const Duration age = dated ? internal::Elapsed(overview.at, now) : Duration::zero();
  return OverviewTierLabel(overview.tier, overview.inputs, age, dated);
}

// A composed overview shows why, when given, and ignores calls; otherwise calls are shown and why
// is ignored.
std::string OverviewNote(const SummaryOverview& overview, int64_t calls, std::string_view why,
                         Time now) {
  if (overview.tier == kTierComposed) {
    if (why.empty()) return "composed";
    return internal::Cat({"composed · ", why});
  }
  return internal::Cat({overviewProvenance(overview, now), " · ", std::to_string(calls), " of ",
                        std::to_string(kOverviewCallsPerDay), " calls used today"});
}

std::string overviewProvenance(const SummaryOverview& overview, Time now) {
  return internal::Cat({"written by Kesh from ", summariesWord(overview.inputs), " · ",
                        Age(internal::Elapsed(overview.at, now)), " ago"});
}

std::string summariesWord(int64_t n) {
  if (n == 1) return "1 summary";
  return std::to_string(n) + " summaries";
}

std::string lowerFirst(std::string_view text) {
  std::string out(text);
  // Both characters are ASCII, so the bytes are the characters.
  if (out.size() >= 2 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace kesh::team
