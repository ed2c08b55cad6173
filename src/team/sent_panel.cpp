/*
 * Turns a team summary into the panel that shows what was sent and what was held back. sentPanel
 * is the entry: it copies the fixed words and local figures, then calls sentBlocks for the figures
 * of each block and sentRows for the rows. sentBlocks gathers the known repositories once and
 * hands that list to sentByRepository, so short names are chosen against the same list in each
 * block. Both repository helpers find rows through blockRepos, which picks a list by block name.
 * The summary is only read, and the time is used just for the overview's note and tier label.
 */
#include "team/sent_panel.h"

#include <map>
#include <set>

#include "team/words.h"
#include "work/core/repository.h"

namespace kesh::team {
namespace {

constexpr std::string_view kClosing = "nothing else leaves this machine — no transcripts, no diffs, no costs";
constexpr std::string_view kNeverSent =
    "transcripts · diffs · costs · acceptance text · home-directory paths · task description text";

// Views of string literals, valid for the whole run; sentBlocks copies them into owned strings.
struct blockText {
  std::string_view name;
  std::string_view contents;
  std::string_view rule;
};

// The nine blocks' fixed words, in their order.
constexpr blockText kBlocks[] = {
    {"person", "your login and display name, this machine's name and the Kesh build on it", ""},
    {"counts",
     "how much work is active, ready and blocked here, how many agents are live and draining, "
     "and how many things wait on you",
     ""},
    {"agents",
     "one line per agent working in this team's repositories: its goal, its state, its running "
     "room, the task it holds and the last one it held",
     "no token count, no cost, no budget — at any depth"},
    {"root_tasks",
     "one line per open root task: its id, its title, the sentence its agent wrote for you, its "
     "state, its references and the files it touched",
     "the description is not one of them — task description text never leaves this machine"},
    {"questions",
     "one line per open question: the task, the agent, when it was asked, the question's own "
     "words and who it is for",
     "answers never travel"},
    {"completed",
     "what finished here in the last 24 hours, newest first, and the links its agent announced "
     "as outputs",
     "file paths withheld by the guard"},
    {"deliverables",
     "what an agent announced in the last 24 hours, with a link or a file in this repository",
     "only those announced for the team or a named login"},
    {"overview", "three sentences written by Kesh from your task summaries",
     "the child is shown this board and nothing else — no transcript, no description, no path"},
    {"plans",
     "one line per plan in motion, or ended in the last 24 hours: its title, its state, its step "
     "counts and which steps wait on a person — the whole plan is a copy on the team service, "
     "read when a teammate opens it",
     "never a draft, an answer, the words that changed or stopped a plan, its history or a "
     "session"},
};

// The repositories of a block's rows, in order.
std::vector<std::string_view> blockRepos(const Summary& s, std::string_view block) {
  // The views borrow from the summary's rows, so the result must not outlive s. "person",
  // "counts", "overview" and unknown names match no branch and give an empty list.
  std::vector<std::string_view> out;
  if (block == "agents") {
    for (const auto& r : s.agents) out.push_back(r.repo);
  } else if (block == "root_tasks") {
    for (const auto& r : s.root_tasks) out.push_back(r.repo);
  } else if (block == "questions") {
    for (const auto& r : s.questions) out.push_back(r.repo);
  } else if (block == "completed") {
    for (const auto& r : s.completed) out.push_back(r.repo);
  } else if (block == "deliverables") {
    for (const auto& r : s.deliverables) out.push_back(r.repo);
  } else if (block == "plans") {
    for (const auto& r : s.plans) out.push_back(r.repo);
  }
  return out;
}

// "person" and "counts" are single records, not lists, so they count as 1 even for an empty
// summary. "overview" and unknown names give 0.
int64_t blockCount(const Summary& s, std::string_view block) {
  if (block == "person" || block == "counts") return 1;
  if (block == "agents") return static_cast<int64_t>(s.agents.size());
  if (block == "root_tasks") return static_cast<int64_t>(s.root_tasks.size());
  if (block == "questions") return static_cast<int64_t>(s.questions.size());
  if (block == "completed") return static_cast<int64_t>(s.completed.size());
  if (block == "deliverables") return static_cast<int64_t>(s.deliverables.size());
  if (block == "plans") return static_cast<int64_t>(s.plans.size());
  return 0;
}

// Returns a reference to one of its arguments, so a caller must not keep the result of a call made
// with temporaries. Only a truly empty summary falls back to the title; one made of spaces is
// kept.
const std::string& textOr(const std::string& summary, const std::string& title) {
  return summary.empty() ? title : summary;
}

}  // namespace

std::vector<std::string> summaryRepositories(const Summary& s) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The order of the blocks decides which spelling is kept when two rows name the same repository
  // differently.
  for (std::string_view block : {"agents", "root_tasks", "questions", "completed", "deliverables"}) {
    for (std::string_view repo : blockRepos(s, block)) {
      std::string key = work::RepositoryKey(repo);
      // The empty test has to come first, because the insert moves the key away. Repositories are
      // the same when their keys are equal, whatever their spelling.
      if (key.empty() || !seen.insert(std::move(key)).second) continue;
      out.emplace_back(repo);
    }
  }
  return out;
}

std::vector<wire::TeamSentRepoCount> sentByRepository(const Summary& s,
                                                      const std::vector<std::string>& known,
                                                      std::string_view block) {
  std::vector<wire::TeamSentRepoCount> out;
  // Holds indexes rather than pointers, since push_back may move the elements of out.
  std::map<std::string, size_t> at;  // key -> index in out
  for (std::string_view repo : blockRepos(s, block)) {
    std::string key = work::RepositoryKey(repo);
    // Rows without a usable key are left out, so these counts can add up to less than the block's
    // own count.
    if (key.empty()) continue;
    if (auto it = at.find(key); it != at.end()) {
      // For rows in A, B, A the first two add entries 0 and 1, and the third raises entry 0 to a
      // count of 2.
      ++out[it->second].count;
      continue;
    }
    // out.size() is read before the push, so it is the index of the entry about to be added; the
    // two lines cannot trade places.
    at.emplace(std::move(key), out.size());
    out.push_back({std::string(repo), work::ShortRepositoryName(repo, known), 1});
  }
  return out;
}

std::vector<wire::TeamSentBlock> sentBlocks(const Summary& s, Time now) {
  const std::vector<std::string> known = summaryRepositories(s);
  // Held-back rows and the reasons, per block, in the order of not_sent.
  std::map<std::string, int64_t, std::less<>> held;
  std::map<std::string, std::vector<NotSentCount>, std::less<>> reasons;
  for (const NotSentCount& c : s.local.not_sent) {
    // A zero or negative count yields neither a reason nor a held-back row.
    if (c.n <= 0) continue;
    // Several row reasons for one block add up. A reason not marked as a row contributes only its
    // words, because `of` counts rows.
    if (c.reason.row) held[c.reason.block] += c.n;
    reasons[c.reason.block].push_back(c);
  }
  // A block without reasons gets an empty string. The transparent std::less<> lets the map be
  // searched with a string_view directly.
  auto reasonLine = [&](std::string_view block) {
    auto it = reasons.find(block);
    return it == reasons.end() ? std::string() : NotSentLine(it->second);
  };
  std::vector<wire::TeamSentBlock> out;
  for (const blockText& bt : kBlocks) {
    wire::TeamSentBlock b;
    b.name = std::string(bt.name);
    b.contents = std::string(bt.contents);
    b.rule = std::string(bt.rule);
    b.reason = reasonLine(bt.name);
    // The overview is a text, not a list of rows, so it gets a label and perhaps a note, while its
    // counts keep their defaults.
    if (bt.name == "overview") {
      if (s.overview) {
        b.label = "read it ›";
        b.note = OverviewNote(*s.overview, s.local.overview_calls, s.local.overview_why, now);
      } else {
        b.label = "not written yet";
      }
    } else {
      b.count = blockCount(s, bt.name);
      b.by_repository = sentByRepository(s, known, bt.name);
      // `of` is set only when rows were held back: 5 sent and 2 held give 7. Otherwise it keeps
      // its default.
      if (auto it = held.find(bt.name); it != held.end() && it->second > 0) {
        b.of = b.count + it->second;
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Fields are filled by position, so the order of values matters. A deliverable puts its ref where
// a task has its id and its kind where a task has its state; an agent's name fills two places.
std::vector<wire::TeamSentRow> sentRows(const Summary& s) {
  std::vector<wire::TeamSentRow> out;
  for (const SummaryAgent& a : s.agents) out.push_back({"agents", a.name, a.goal, a.name, a.state});
  for (const SummaryTask& t : s.root_tasks) {
    out.push_back({"root_tasks", t.id, textOr(t.summary, t.title), t.agent, t.state});
  }
  for (const SummaryQuestion& q : s.questions) out.push_back({"questions", q.task, q.text, q.agent, ""});
  for (const SummaryCompleted& c : s.completed) {
    out.push_back({"completed", c.id, textOr(c.summary, c.title), c.agent, ""});
  }
  for (const SummaryDeliverable& d : s.deliverables) {
    out.push_back({"deliverables", d.ref, d.title, d.agent, d.kind});
  }
  return out;
}

wire::TeamSent sentPanel(const Summary& s, Time now) {
  wire::TeamSent p;
  // Takes the whole list of reasons, across blocks, where sentBlocks words them block by block.
  p.not_sent = NotSentLine(s.local.not_sent);
  p.closing = std::string(kClosing);
  p.never_sent = std::string(kNeverSent);
  p.summaries = s.local.summaries;
  p.cadence = std::string(SentCadence());
  for (const SummaryAgent& a : s.agents) p.agents.push_back(a.name);
  p.root_tasks.total = static_cast<int64_t>(s.root_tasks.size());
  std::set<std::string> seen;
  for (const SummaryTask& t : s.root_tasks) {
    // A missing state starts at zero, so the map holds just the states that occur among the tasks.
    ++p.root_tasks.by_state[t.state];
    for (const Ref& r : t.refs) {
      // Tasks may share a reference; the pair of repo and id decides, and the first one seen sets
      // its place in the list.
      if (seen.insert(r.repo + "#" + r.id).second) p.refs.push_back({r.repo, r.id});
    }
  }
  p.blocks = sentBlocks(s, now);
  p.rows = sentRows(s);
  // Without an overview the optional stays unset, which a reader can tell apart from an empty
  // text.
  if (s.overview) {
    p.overview = wire::TeamSentOverview{s.overview->text, OverviewTierLabelAt(*s.overview, now),
                                        s.local.overview_calls, kOverviewCallsPerDay};
  }
  return p;
}

}  // namespace kesh::team
