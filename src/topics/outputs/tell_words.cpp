/*
 * Composes the text a session reads when a pull request changes state or a merge answers its
 * question. prTransitionAsk joins its parts in a fixed order: the head from prAskHead, the change
 * in words, where it was seen, the branch caveat, the tasks from namedOnLine and the post-merge
 * reminder. askFor stands apart and chooses between two wordings for an asker.
 */
#include "topics/outputs/tell_words.h"

#include "base/strings.h"
#include "engine/engine.h"
#include "forge/pr_address.h"
#include "forge/pr_records.h"
#include "registry/store.h"
#include "work/core/questions.h"

namespace kesh::topics::outputs {

// Each head ends in a space, because prTransitionAsk appends words such as "was merged at"
// directly to it.
std::string prAskHead(std::string_view url, int rel, const coordinatorTie* tie) {
  const std::string number = kesh::outputs::PRNumberOfURL(url);
  std::string name = number.empty() ? "Pull request " + std::string(url)
                                    : "Pull request #" + number + " (" + std::string(url) + ")";
  switch (rel) {
    case kRelHolder:
      return name + ", which is named on work this session holds, ";
    case kRelBranch:
      return name + " ";
    case kRelCoordinator: {
      // A null tie yields an empty plan name, and an empty branch selects the wording for a pull
      // request to main.
      const std::string plan = tie != nullptr ? tie->plan : "";
      const std::string branch = tie != nullptr ? tie->branch : "";
      name += ", plan " + plan;
      name += branch.empty() ? "'s pull request to main" : "'s pull request from its branch " + branch;
      return name + " — the plan this session coordinates — ";
    }
    default:
      return name + ", which this session opened, ";
  }
}

std::string namedOnLine(const std::vector<kesh::work::RefTask>& tasks) {
  if (tasks.empty()) return "";
  std::vector<std::string> names;
  for (const kesh::work::RefTask& t : tasks) {
    const std::string_view title = TrimSpace(t.Title);
    names.push_back(title.empty() ? t.ID : t.ID + " (" + std::string(title) + ")");
  }
  std::string line = "It is named on ";
  // A single name returns before pop_back, so Join below has at least one name left: T-1, T-2, T-3
  // becomes "T-1, T-2" plus " and T-3".
  if (names.size() == 1) return line + names[0] + ".";
  const std::string last = names.back();
  names.pop_back();
  return line + Join(names, ", ") + " and " + last + ".";
}

std::string prTransitionAsk(std::string_view url, const std::vector<kesh::work::RefTask>& tasks, int rel,
                            std::string_view branch, const coordinatorTie* tie,
                            const kesh::outputs::PRTransition& t) {
  // The words carry no full stop, so one is added here; w.ended decides further down whether the
  // reminder is due.
  const kesh::outputs::ChangeWords w = kesh::outputs::PRChangeWords(t.To, t.At, t.SHA);
  std::string ask = prAskHead(url, rel, tie) + w.words + ". Kesh saw this on ";
  ask += url.find("github.com/") != std::string_view::npos ? "GitHub" : "the forge";
  ask += " itself; nobody relayed it.";
  if (rel == kRelBranch)
    ask += "\nKesh did not watch this pull request being opened. Its branch, " + std::string(branch) +
           ", starts with your agent's name, so you may have opened it — act only if it is yours.";
  // With no tasks the line is left out together with its newline.
  if (std::string named = namedOnLine(tasks); !named.empty()) ask += "\n" + named;
  if (w.ended) {
    ask += "\n\n";
    ask += rel == kRelBranch ? "If it is yours and your instructions have post-merge steps"
                             : "If your instructions have post-merge steps";
    ask += " — ending the task, a lesson, a worktree, a screenshot — this is the time to do them.";
  }
  return ask;
}

// A null done means the task was answered but not completed by the merge, so only the answer is
// worded.
std::string askFor(const completedByMerge* done, const kesh::work::Answered& a) {
  if (done != nullptr) return kesh::work::AnsweredAndCompletedAsk(a.Question, done->line, done->task);
  return kesh::work::AnsweredAsk(a.Question, a.Task);
}

}  // namespace kesh::topics::outputs
