#include "plantool/explore_texts.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_read.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/text/term_text.h"
#include "platform/words.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/core/requests.h"

namespace kesh::plantool {

namespace {

constexpr std::string_view kExploreAnswerForm = "kesh explore answer <E-n> <go_on|shelve|hand> [\"your words\"]";
constexpr size_t kExploreTitleCut = 48;
// A description starts in column 35.
constexpr size_t kExploreDescColumn = 34;

std::string exploreUsageForm(std::string_view form, std::string_view desc) {
  std::string out(form);
  if (form.size() < kExploreDescColumn) return out + std::string(kExploreDescColumn - form.size(), ' ') + std::string(desc) + "\n";
  return out + "\n" + std::string(kExploreDescColumn, ' ') + std::string(desc) + "\n";
}

// The event's "words" when they are a non-empty text.
std::string exploreEventWords(const work::ExplorationEvent& e) {
  auto it = e.Data.find("words");
  if (it == e.Data.end()) return "";
  Result<std::string> s = json::Decode<std::string>(it->second.bytes);
  return s ? *s : std::string();
}

bool exploreIsDoor(std::string_view door) {
  return std::find(work::AnswerDoors.begin(), work::AnswerDoors.end(), door) != work::AnswerDoors.end();
}

}  // namespace

const std::map<std::string, exploreMove, std::less<>>& exploreMoves() {
  static const std::map<std::string, exploreMove, std::less<>> moves = {
      {"shelve", &work::ExploreStore::ShelveExploration},
      {"reopen", &work::ExploreStore::ReopenExploration},
      {"hand", &work::ExploreStore::HandExploration},
  };
  return moves;
}

const std::vector<std::string>& roundOptions() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> v;
    for (const work::QuestionOption& o : work::RoundOptions()) v.push_back(o.ID);
    return v;
  }();
  return keys;
}

std::string exploreClock(Time t) { return FormatLayout(t, "2 Jan 15:04", LocalOffset(t)); }

std::string exploreListText(const std::vector<work::ExplorationView>& views, Time now) {
  TabWriter w;
  for (const work::ExplorationView& v : views) {
    const std::string rounds = v.RoundsTotal == 1 ? std::string("1 round") : fmt::format("{} rounds", v.RoundsTotal);
    std::string last;
    if (v.LastRoundAt)
      last = "last sat " +
             WorkAge(std::chrono::duration_cast<std::chrono::seconds>(now - *v.LastRoundAt).count()) + " ago";
    w.Write(v.Exploration.ID + "\t" + Ellipsis(v.Exploration.Title, kExploreTitleCut) + "\t" + work::StateSentence(v) +
            "\t" + rounds + "\t" + last + "\n");
  }
  return w.Take();
}

std::string exploreListAnswer(std::string_view scope, const std::vector<work::ExplorationView>& views, Time now) {
  std::string out;
  if (work::RepositoryKey(scope).empty())
    out = fmt::format("every repository on {} — run it inside a repository for one\n", platform::kWords.this_machine);
  if (views.empty())
    return out + "no explorations here — an exploration is worked by an agent through its `explore` tool.\n";
  return out + exploreListText(views, now);
}

std::string pointerShowLine(std::string_view label, std::string_view path, std::string_view commit, int64_t round,
                            bool merged) {
  return fmt::format("{}: {} at {} (round {}, {})\n", label, path, commit, round,
                     merged ? "merged" : "its pull request not merged yet");
}

std::string exploreShowText(const work::ExplorationView& v) {
  const work::Exploration& e = v.Exploration;
  std::string out = fmt::format("{}  {}  {}\n", e.ID, e.Title, work::StateSentence(v));
  if (!e.Question.empty()) out += "question: " + e.Question + "\n";
  if (!v.Document.Ref.empty())
    out += pointerShowLine("document", v.Document.Ref, v.Document.Version, v.Document.Round, v.Document.Merged);
  if (v.Poster.Round > 0)
    out += pointerShowLine("poster", v.Poster.Ref, v.Poster.Version, v.Poster.Round, v.Poster.Merged);
  else
    out += "poster: none yet\n";
  if (v.Handed) {
    out += "handed: " + (v.Handed->Ref.empty() ? std::string("no plan document recorded") : v.Handed->Ref);
    if (!v.Handed->PlanID.empty()) out += " → " + v.Handed->PlanID;
    out += "\n";
  }
  if (v.Waiting) out += fmt::format("→  kesh explore answer {} go_on | shelve \"why\" | hand\n", e.ID);
  if (!v.Rounds.empty()) {
    out += "\nROUNDS\n";
    for (const work::ExplorationRound& r : v.Rounds) {
      out += fmt::format("  {}  {}  {}  {}", r.N, r.Session, exploreClock(r.StartedAt),
                         r.EndedAt ? "ended" : "in progress");
      if (!r.Stated.empty()) out += "  stated: «" + r.Stated + "»";
      if (!r.PRURL.empty()) out += "  " + r.PRURL;
      out += "\n";
    }
  }
  if (!v.Research.empty()) {
    out += "\nRESEARCH\n";
    for (const work::ExplorationResearch& r : v.Research)
      out += fmt::format("  round {}  {}  {}\n", r.Round, r.Topic, r.Ref);
  }
  if (!v.Events.empty()) {
    out += "\nHISTORY\n";
    for (const work::ExplorationEvent& ev : v.Events) {
      out += fmt::format("  {}  {} · {}", exploreClock(ev.At), ev.Kind, ev.Actor);
      if (std::string words = exploreEventWords(ev); !words.empty()) out += " · «" + words + "»";
      out += "\n";
    }
  }
  return out;
}

exploreAnswerArgs parseExploreAnswerArgs(const std::vector<std::string>& args) {
  exploreAnswerArgs out;
  const flagSplit f = splitFlag(args, "--via", "kesh explore answer", viaMissing(), "");
  if (!f.refusal.empty()) {
    out.refusal = f.refusal;
    out.unknownFlag = f.unknownFlag;
    return out;
  }
  const std::string door = f.present ? f.value : "cli";
  if (!exploreIsDoor(door)) {
    out.refusal = Quote(door) + " is not a door an answer comes through — " + Join(work::AnswerDoors, " | ") + ".";
    return out;
  }
  if (f.positional.size() < 2) {
    out.refusal = std::string(kExploreAnswerForm);
    return out;
  }
  const std::string subject(TrimSpace(f.positional[0]));
  if (!work::IsExplorationID(subject) && !work::SplitRoundSubject(subject).ok) {
    out.refusal = Quote(subject) + " is not an exploration — an exploration is E-n, as `kesh explore list` prints it. " +
                  std::string(kExploreAnswerForm);
    return out;
  }
  const std::vector<std::string> rest(f.positional.begin() + 1, f.positional.end());
  const std::vector<std::string>& opts = roundOptions();
  optionAnswer o = splitOptionAnswer(Join(rest, " "), opts);
  if (!o.found) {
    out.refusal = "a round's question is answered " + opts[0] + ", " + opts[1] + " or " + opts[2] + " — " +
                  Quote(f.positional[1]) + " is none of those.";
    return out;
  }
  out.subject = subject;
  out.option = std::move(o.option);
  out.words = std::move(o.words);
  out.door = door;
  return out;
}

idWordsForm exploreMoveForm(std::string_view verb) {
  const std::string v(verb);
  return idWordsForm{
      .verb = "kesh explore " + v,
      .form = "kesh explore " + v + " <E-n> \"your words\"",
      .isID = [](std::string_view id) { return work::IsExplorationID(id); },
      .notID = "an exploration — an exploration is E-n",
      .needWords = "a " + v + " needs your words — they are recorded on the exploration as yours.",
  };
}

std::string exploreUsageText() {
  std::string out;
  out += exploreUsageForm("kesh explore", "this help");
  out += exploreUsageForm("kesh explore list", "every exploration in this checkout's repository, in every state");
  out += exploreUsageForm("kesh explore show <E-n>", "one exploration: its rounds, document, research and history");
  out += "kesh explore answer <E-n> <go_on|shelve|hand> [\"words\"]\n";
  out += std::string(kExploreDescColumn, ' ') + "answer a round's question; shelve needs your words\n";
  out += exploreUsageForm("kesh explore shelve <E-n> \"words\"", "shelve it, with your words");
  out += exploreUsageForm("kesh explore reopen <E-n> \"words\"", "reopen it, with your words");
  out +=
      "\n"
      "  Explorations are WORKED by an agent through its `explore` tool, never from\n"
      "  here; here you answer a round, shelve, reopen, and look.\n";
  return out;
}

void exploreUsage(std::FILE* w) {
  const std::string text = exploreUsageText();
  std::fwrite(text.data(), 1, text.size(), w);
  std::fflush(w);
}

}  // namespace kesh::plantool
