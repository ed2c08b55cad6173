#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "team/internal/words_internal.h"
#include "team/words.h"
#include "wire/topics_team.h"
#include "work/core/repository.h"

namespace kesh::team {

using internal::Cat;

namespace {

// "Two", "Twelve", "13": the counts of the lead and filter sentences.
std::string CountWord(int64_t n) { return capitalise(count(n)); }

}  // namespace

std::string LeadSentence(int64_t needs, int64_t working, int64_t landed, bool frozen, Time at,
                         int at_offset) {
  std::string out;
  if (frozen) out = Cat({"as of ", clock(at, at_offset), " · "});
  if (needs == 0) {
    out += "Nothing from the team needs you.";
  } else if (needs == 1) {
    out += "Something from the team needs you.";
  } else {
    out += Cat({CountWord(needs), " things from the team need you."});
  }
  if (working == 0) {
    out += " No agents are working.";
  } else if (working == 1) {
    out += " One agent is working.";
  } else {
    out += Cat({" ", CountWord(working), " agents are working."});
  }
  if (landed == 0) {
    out += " Nothing landed today.";
  } else if (landed == 1) {
    out += " One thing landed today.";
  } else {
    out += Cat({" ", CountWord(landed), " things landed today."});
  }
  return out;
}

std::string FilterSentence(std::string_view login, int64_t needs) {
  if (needs == 0) return Cat({"Filtered to ", login, ". Nothing of theirs needs you."});
  if (needs == 1) return Cat({"Filtered to ", login, ". One thing of theirs needs you."});
  return Cat({"Filtered to ", login, ". ", CountWord(needs), " things of theirs need you."});
}

std::string_view FilterSentenceYou() {
  return "Filtered to you. Your own questions and pull requests are the Dashboard's — this page "
         "is what the rest of the team's work means for you.";
}

std::string StatePhrase(bool own, int64_t working, std::string_view goal, int64_t waiting,
                        Duration waiting_oldest, int64_t ready, Duration ready_oldest,
                        bool ready_dated) {
  std::string out;
  if (working == 1 && !goal.empty()) {
    out = Cat({"on ", goal});
  } else if (working >= 1) {
    out = std::to_string(working) + " working";
  } else {
    out = "nothing running";
  }
  if (waiting > 0) {
    out += Cat({" · ", std::to_string(waiting), " waiting on ", own ? "you" : "them"});
    if (waiting_oldest > Duration::zero()) out += " for " + Age(waiting_oldest);
  }
  if (ready >= 1) {
    out += Cat({" · ", std::to_string(ready), " ready"});
    if (ready_dated) out += ", oldest " + Age(ready_oldest);
    if (working == 0 && ready >= 20) out += " — piling up";
  }
  return out;
}

std::string StripRemainder(int64_t more, int64_t working, int64_t away, int64_t waiting_on_them,
                           int64_t offline) {
  if (more < 1) return "";
  std::string out = std::to_string(more) + " more";
  std::vector<std::string> shape;
  if (working > 0) shape.push_back(std::to_string(working) + " working");
  if (away > 0) shape.push_back(std::to_string(away) + " away");
  if (!shape.empty()) out += " · " + Join(shape, ", ");
  std::vector<std::string> tail;
  if (waiting_on_them > 0) tail.push_back(std::to_string(waiting_on_them) + " with agents waiting on them");
  if (offline > 0) tail.push_back(std::to_string(offline) + " offline");
  if (!tail.empty()) out += (shape.empty() ? " · " : " — ") + Join(tail, ", ");
  return out;
}

std::string WorkCell(int64_t active, int64_t ready, int64_t blocked) {
  std::vector<std::string> parts;
  if (active > 0) parts.push_back(std::to_string(active) + " active");
  if (ready > 0) parts.push_back(std::to_string(ready) + " ready");
  if (blocked > 0) parts.push_back(std::to_string(blocked) + " blocked");
  return Join(parts, " · ");
}

std::string AgentsCell(int64_t live, int64_t draining) {
  if (live == 0) return "";
  std::string out = plural(live, "agent");
  if (draining > 0) out += Cat({" · ", std::to_string(draining), " draining"});
  return out;
}

std::string AttentionCell(int64_t waiting) {
  if (waiting <= 0) return "";
  return plural(waiting, "approval") + " waiting";
}

std::string MacLine(const std::vector<wire::TeamMac>& macs) {
  if (macs.empty()) return "";
  std::vector<std::string> names;
  names.reserve(macs.size());
  std::vector<std::string> silent;
  int64_t smallest = 0;
  for (const wire::TeamMac& m : macs) {
    names.push_back(m.name);
    if (!m.not_seen_s) continue;
    if (silent.empty() || *m.not_seen_s < smallest) smallest = *m.not_seen_s;
    silent.push_back(m.name);
  }
  std::string out = "on " + Join(names, " · ");
  if (silent.empty()) return out;
  const std::string age = Age(internal::Seconds(smallest));
  if (macs.size() == 1) return Cat({out, ", not seen for ", age});
  if (silent.size() == 1) return Cat({out, ", ", silent[0], " not seen for ", age});
  std::sort(silent.begin(), silent.end());
  return Cat({out, ", ", commas(silent), " not seen for ", age});
}

std::string LandedMeta(std::string_view ref_label, bool merged, Duration merged_age,
                       Duration completed_age) {
  if (merged && !ref_label.empty()) return Cat({ref_label, " · merged ", Age(merged_age), " ago"});
  return Cat({"completed ", Age(completed_age), " ago"});
}

std::string ScopeLabel(const std::vector<std::string>& remotes, std::string_view team) {
  if (remotes.empty()) return "";
  std::vector<std::string> names;
  names.reserve(remotes.size());
  const work::KnownNames known = work::KnownNamesOf(remotes);
  for (const std::string& r : remotes) names.push_back(work::ShortRepositoryNameAmong(r, known));
  std::string out = "showing " + Join(names, " · ");
  if (!team.empty()) out += Cat({" — people's counts are across all of ", team});
  return out;
}

std::string SentScopeNote(std::string_view team) {
  if (team.empty()) return "";
  return Cat({"for all of ", team});
}

std::string AskedElsewhereLabel(int64_t n) { return n >= 1 ? "asked of someone else" : ""; }

std::string QuestionElsewhere(std::string_view addressee) {
  if (addressee.empty()) return "";
  return Cat({addressee, "'s to answer"});
}

std::string EndedWord(std::string_view ended) {
  if (ended == "handed_off") return "handed off";
  return std::string(ended);
}

std::string IdleLast(std::string_view text, std::string_view ended) {
  const std::string word = EndedWord(ended);
  if (text.empty() && word.empty()) return "";
  if (text.empty()) return "last: " + word;
  if (word.empty()) return Cat({"last: ", text});
  return Cat({"last: ", text, " · ", word});
}

std::vector<wire::TeamWordPart> NotTakenByline(std::string_view for_agent, std::string_view login,
                                               std::string_view filer_agent,
                                               std::string_view filer_mac) {
  const std::string head = for_agent.empty() ? "" : Cat({"for ", for_agent, " · "});
  std::vector<wire::TeamWordPart> parts;
  if (!filer_agent.empty() && !login.empty()) {
    parts.push_back({head + "filed by ", false});
    parts.push_back({std::string(login), true});
    parts.push_back({Cat({"’s ", filer_agent}), false});
  } else if (!filer_agent.empty()) {
    parts.push_back({Cat({head, "filed by ", filer_agent}), false});
  } else if (!login.empty()) {
    parts.push_back({head + "written on GitHub by ", false});
    parts.push_back({std::string(login), true});
  } else {
    parts.push_back({head + "written on GitHub", false});
  }
  if (!filer_agent.empty() && !filer_mac.empty()) {
    parts.push_back({" on ", false});
    parts.push_back({std::string(filer_mac), true});
  }
  return parts;
}

std::vector<wire::TeamWordPart> NotTakenFiled(std::string_view login, std::string_view filer_agent,
                                              std::string_view filer_mac, std::string_view repo,
                                              Time created, Time now, int offset) {
  std::vector<wire::TeamWordPart> parts;
  if (!filer_agent.empty()) {
    const std::string agent = sentenceCase(filer_agent);
    if (!login.empty()) {
      parts.push_back({"Filed by ", false});
      parts.push_back({std::string(login), true});
      parts.push_back({"’s " + agent, false});
    } else {
      parts.push_back({"Filed by " + agent, false});
    }
    if (!filer_mac.empty()) {
      parts.push_back({" on ", false});
      parts.push_back({std::string(filer_mac), true});
      parts.push_back({",", false});
    }
  } else if (!login.empty()) {
    parts.push_back({"Written on GitHub by ", false});
    parts.push_back({std::string(login), true});
  } else {
    parts.push_back({"Written on GitHub", false});
  }
  if (!repo.empty()) {
    parts.push_back({" in ", false});
    parts.push_back({std::string(repo), true});
  }
  if (IsZero(created)) {
    parts.push_back({".", false});
  } else {
    // "2 Jan" is English whatever the locale: FormatLayout has no locale.
    parts.push_back({Cat({" on ", FormatLayout(created, "2 Jan", offset), ", ",
                          ShortAge(internal::Elapsed(created, now)), " ago."}),
                     false});
  }
  return parts;
}

}  // namespace kesh::team
