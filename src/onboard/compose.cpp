#include "onboard/compose.h"

#include <algorithm>

#include "base/strings.h"
#include "onboard/slots.h"
#include "onboard/words.h"
#include "platform/dirs.h"
#include "platform/words.h"
#include "runtimes/purposes.h"

namespace kesh::onboard {

namespace {

constexpr std::string_view kOpeningLead = "Kesh is installed. It read ";

// The data statement, built on first use and only copied afterwards.
struct DataStatement {
  std::vector<std::string> reads;
  std::string stays;
  std::string runtime_sentence;
  std::vector<wire::OnboardSend> sends;
};

DataStatement BuildStatement() {
  DataStatement s;
  s.reads = {
      "your Claude Code and Codex session transcripts (~/.claude/projects, ~/.codex/sessions, "
      "~/.claude.json)",
      "the hook files it installs",
      "in each repository you tick: its git remote, .kesh/, the agent charters under "
      ".claude/agents, and the files that name an agent",
      "the folder above each repository, for editor workspace files (*.code-workspace) — and "
      "beside each repository too",
  };
  s.stays = "Everything Kesh keeps is in " +
            platform::ShortHome(platform::DefaultStateDir(), platform::HomeDir()) +
            ". No account, no cloud copy.";
  std::vector<std::string> phrases;
  std::vector<wire::OnboardPurpose> purposes;
  for (const runtimes::PurposeRow& row : runtimes::Purposes()) {
    phrases.push_back(row.Phrase);
    purposes.push_back({row.ID, row.Sentence});
  }
  s.runtime_sentence =
      "Kesh asks Claude Code or Codex — on " + std::string(platform::kWords.this_machine) +
      ", under your own account — " +
      ListPhrase(phrases) + ".";
  s.sends = {
      {"runtime", "Short summaries, written by the AI you already use.", s.runtime_sentence,
       "the Your spend part of " + std::string(platform::kWords.onboard_place), std::move(purposes)},
      {"team", "If you sign in (step 3) and join a team:",
       "a summary of counts, one line per agent and one per task — never a transcript, a diff, "
       "a path under your home, or a cost.",
       std::string(platform::kWords.team_place),
       {}},
  };
  return s;
}

const DataStatement& TheStatement() {
  static const DataStatement s = BuildStatement();
  return s;
}

}  // namespace

const std::string& StaysSentence() { return TheStatement().stays; }
const std::string& RuntimeSentence() { return TheStatement().runtime_sentence; }

wire::Onboard Statement() {
  const DataStatement& s = TheStatement();
  wire::Onboard o;
  o.reads = s.reads;
  o.stays = s.stays;
  o.sends = s.sends;  // a deep copy: each send's purposes are its own
  return o;
}

wire::OnboardOpening Opening(const Inputs& in) {
  wire::OnboardOpening o;
  // Sessions in left-out folders are not offered, but they were read: the
  // sentence counts them apart rather than saying nothing was read.
  int64_t left_out = 0;
  std::vector<std::string> reasons;
  for (const Candidate& c : in.Candidates) {
    if (!c.Excluded.empty()) {
      left_out += c.Sessions;
      if (c.Sessions > 0 && std::find(reasons.begin(), reasons.end(), c.Excluded) == reasons.end())
        reasons.push_back(c.Excluded);
      continue;
    }
    ++o.read;
    o.sessions += c.Sessions;
  }
  o.written_in = static_cast<int64_t>(in.Selection.Writable().size());
  o.since = in.Since;
  std::string text = std::string(kOpeningLead);
  const std::string since = IsZero(in.Since) ? "" : " going back to " + MonthWords(in.Since, in.Now);
  if (left_out == 0) {
    text += Plural(o.read, "repository", "repositories") + " and " + Plural(o.sessions, "session", "sessions") +
            since;
  } else {
    text += Plural(o.sessions + left_out, "session", "sessions") + since + ": ";
    text += o.sessions > 0 ? std::to_string(o.sessions) + " in " + Plural(o.read, "repository", "repositories")
                           : std::string("none in a repository");
    text += " and " + std::to_string(left_out) + " in folders it leaves out (" + Join(reasons, ", ") + ")";
  }
  if (!in.Selection.Asked()) {
    text += ".";
  } else {
    text += "; it will write in ";
    text += o.written_in > 0 ? std::to_string(o.written_in) + "." : "none.";
  }
  o.text = std::move(text);
  return o;
}

wire::Onboard Compose(const Inputs& in) {
  wire::Onboard o = Statement();
  o.generated_at = in.Now;
  o.opening = Opening(in);
  o.three.push_back(SpendSlot(in));
  o.three.push_back(WorksSlot(in));
  o.three.push_back(ForYou(in));
  return o;
}

}  // namespace kesh::onboard
