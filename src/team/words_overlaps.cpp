/*
 * Turns facts about work that overlaps between a teammate and you into the English shown for it.
 * Each function gets names, flags, ages or file lists that are already settled and returns a new
 * string, so the functions share no state. A kind string such as kSamePR picks the wording in
 * RefEvidence, KindWords, PhraseWhat and OverlapPhrase. File lists pass through namedFiles and
 * ages through Age, which keeps their format the same across rows, evidence and details.
 */
#include <string>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "team/internal/words_internal.h"
#include "team/words.h"

namespace kesh::team {

using internal::Cat;

// The repository goes through shortRepo, so "github.com/acme/parser" prints as "acme/parser". The
// "#" is added here, so id comes without one.
std::string OverlapSamePR(std::string_view their_name, std::string_view their_agent,
                          std::string_view your_agent, std::string_view your_task,
                          std::string_view repo, std::string_view id) {
  return Cat({their_name, " · ", their_agent, " — same pull request as your ", your_agent, "'s ",
              your_task, ", ", shortRepo(repo), " #", id});
}

std::string OverlapSameIssue(std::string_view their_name, std::string_view their_agent,
                             std::string_view your_agent, std::string_view your_task,
                             std::string_view repo, std::string_view id) {
  return Cat({their_name, " · ", their_agent, " — same issue as your ", your_agent, "'s ",
              your_task, ", ", shortRepo(repo), " #", id});
}

std::string OverlapSameFiles(std::string_view their_name, std::string_view their_agent,
                             std::string_view your_agent, std::string_view your_task) {
  return Cat({their_name, " · ", their_agent, " — same files as your ", your_agent, "'s ",
              your_task});
}

// One agent argument serves both sides, because the shared agent name is the match itself; it is
// printed once for them and once for you.
std::string OverlapSameAgent(std::string_view their_name, std::string_view agent,
                             std::string_view repo) {
  return Cat({their_name, " · ", agent, " — same agent in ", shortRepo(repo), " as your ", agent});
}

// The closing "says mo" attributes the claim to mo, where the same-files sentence states it
// outright.
std::string OverlapSameTopic(std::string_view their_name, std::string_view their_agent,
                             std::string_view your_agent, std::string_view your_task) {
  return Cat({their_name, " · ", their_agent, " — near the same files as your ", your_agent, "'s ",
              your_task, ", says mo"});
}

std::string OverlapSameRepo(std::string_view their_name, std::string_view their_agent,
                            std::string_view repo) {
  return Cat({their_name, " · ", their_agent, " — an agent in ", shortRepo(repo), ", as yours are"});
}

// Reads age only when dated is set, so an edit without a known time never prints a made-up age.
std::string Watching::edited() const {
  if (dated) return Cat({"edited ", Age(age), " ago"});
  return "edited it";
}

// Second half of a sentence that edited() began. The verb has already been said, so a dated edit
// gives just "5 min ago", and an undated one gives "edited it too".
std::string Watching::since() const {
  if (dated) return Cat({Age(age), " ago"});
  return "edited it too";
}

std::string RefEvidence(std::string_view kind, std::string_view id, bool theirs_observed,
                        bool yours_observed) {
  // Any kind other than kSamePR is worded as an issue, unknown kinds included.
  const std::string_view noun = kind == kSamePR ? "pull request" : "issue";
  std::string_view tail;
  if (theirs_observed && yours_observed) {
    tail = ", opened by both";
  } else if (theirs_observed) {
    tail = ", opened by theirs, named by yours";
  } else if (yours_observed) {
    tail = ", opened by yours, named by theirs";
  } else {
    // Neither side was seen opening it, so the match rests on both tasks naming the reference.
    tail = ", named by both tasks";
  }
  return Cat({noun, " #", id, tail});
}

// Lists at most three paths and counts the rest. The first path is printed in full, and a later
// one shrinks to its base name when it lies in the first path's folder: "a/x", "b/y", "a/z" and
// three more give "a/x, b/y, z and 3 more".
std::string namedFiles(const std::vector<std::string>& paths) {
  // Must come first, since paths[0] is read below.
  if (paths.empty()) return "";
  constexpr size_t kNamed = 3;
  const std::string first_dir = path::Dir(paths[0]);
  std::string out = paths[0];
  for (size_t i = 1; i < paths.size() && i < kNamed; ++i) {
    out += ", ";
    // Compared with the first path's folder, not the previous path's, so a bare name always refers
    // back to the folder at the start of the list.
    out += path::Dir(paths[i]) == first_dir ? path::Base(paths[i]) : paths[i];
  }
  // This check also keeps the unsigned subtraction below from wrapping.
  if (paths.size() > kNamed) {
    out += " and ";
    out += std::to_string(paths.size() - kNamed);
    out += " more";
  }
  return out;
}

std::string FilesEvidence(const std::vector<std::string>& files, const Watching& theirs,
                          const Watching& yours) {
  const std::string names = namedFiles(files);
  if (theirs.observed && yours.observed) {
    // Theirs comes first with the full verb and yours follows with since(), giving "theirs edited
    // 2 h ago, yours 5 min ago".
    return Cat({names, " · theirs ", theirs.edited(), ", yours ", yours.since()});
  }
  if (theirs.observed) return Cat({names, " · theirs ", theirs.edited(), ", yours names it"});
  // The side that was seen editing leads, so yours moves to the front here.
  if (yours.observed) return Cat({names, " · yours ", yours.edited(), ", theirs names it"});
  return names + " · named by both tasks";
}

// Lowercases the name, then chooses the suffix from its ending alone: "Coach" ends in "ch" and
// gives "coaches", while "Day" gives "days". An empty name gives "s".
std::string plurally(std::string_view name) {
  std::string lower = ToLower(name);
  const bool sibilant = HasSuffix(lower, "s") || HasSuffix(lower, "x") || HasSuffix(lower, "z") ||
                        HasSuffix(lower, "ch") || HasSuffix(lower, "sh");
  lower += sibilant ? "es" : "s";
  return lower;
}

std::string AgentEvidence(std::string_view agent) {
  return Cat({"two ", plurally(agent), " in one repository"});
}

std::string MoEvidence(std::string_view who, const std::vector<std::string>& artifacts) {
  return Cat({"mo: ", who, "'s ", Join(artifacts, " · ")});
}

// ref and age are both optional, and each brings its own leading space, so leaving one out makes
// no double space: "pr 1 h ago" has no ref.
std::string MoArtifact(std::string_view kind, std::string_view ref, Duration age, bool dated) {
  std::string out(kind);
  if (!ref.empty()) {
    out += ' ';
    out += ref;
  }
  if (dated) {
    out += ' ';
    out += Age(age);
    out += " ago";
  }
  return out;
}

std::string KindWords(std::string_view kind) {
  if (kind == kSamePR) return "same pull request";
  if (kind == kSameIssue) return "same issue";
  if (kind == kSameFiles) return "same files";
  if (kind == kSameAgent) return "same agent";
  if (kind == kSameTopic) return "mo's witness";
  if (kind == kSameRepo) return "same repository";
  // An unknown kind comes back unchanged, so a newly added kind shows its raw name until it gets a
  // line above.
  return std::string(kind);
}

// Reads only the argument that belongs to the kind; callers may leave the others empty.
std::string PhraseWhat(std::string_view kind, const std::vector<std::string>& files,
                       std::string_view id, std::string_view agent) {
  if (kind == kSamePR) return Cat({"same pull request #", id});
  if (kind == kSameIssue) return Cat({"same issue #", id});
  if (kind == kSameAgent) return Cat({"same agent: ", agent});
  if (kind == kSameFiles) {
    // Folders are stripped before namedFiles runs. Bare names all share one folder, so none is
    // printed with a path, and the limit of three still applies: five files end in "and 2 more".
    std::vector<std::string> bases;
    bases.reserve(files.size());
    for (const std::string& f : files) bases.push_back(path::Base(f));
    return "same files: " + namedFiles(bases);
  }
  return KindWords(kind);
}

std::string OverlapPhrase(std::string_view lead, std::string_view kind,
                          std::string_view their_name, std::string_view their_task,
                          std::string_view what) {
  // Tested before lead is looked at, so a same-repository match yields an empty string and not a
  // lone "Core: ". Callers get "" when there is nothing to say.
  if (kind == kSameRepo) return "";
  std::string text;
  // Names the person's work in general and leaves their_task out, even when one is given.
  if (kind == kSameTopic) {
    text = Cat({"near ", their_name, "'s work, says mo — ", what});
  } else if (!their_task.empty()) {
    text = Cat({"overlaps ", their_name, "'s ", their_task, " — ", what});
  } else {
    text = Cat({"overlaps ", their_name, "'s work — ", what});
  }
  if (lead.empty()) return text;
  return Cat({lead, ": ", text});
}

// Appends only the parts that are present, each with its own separator. The evidence is kept as it
// is, so an empty one leaves text that starts with " · ".
std::string OverlapDetail(std::string_view evidence, std::string_view theirs,
                          std::string_view yours, const std::vector<std::string>& also) {
  std::string out(evidence);
  if (!theirs.empty()) out += Cat({" · theirs ", theirs});
  if (!yours.empty()) out += Cat({" · yours ", yours});
  if (!also.empty()) {
    std::vector<std::string> labels;
    labels.reserve(also.size());
    for (const std::string& k : also) labels.push_back(KindWords(k));
    out += " · also " + Join(labels, ", ");
  }
  return out;
}

std::string TaskOverlapPhrase(std::string_view your_task) {
  return Cat({"overlaps your ", your_task});
}

// Returns a clause that opens with a comma, meant to follow other text directly.
std::string TouchesTrail(std::string_view your_task) {
  if (your_task.empty()) return ", which one of your agents is editing";
  return Cat({", which you are editing on ", your_task});
}

std::string MoStale(Duration age) {
  return Cat({"mo could not be asked just now, so overlaps from teammates' murmurs and open pull "
              "requests are as mo last answered them, ",
              Age(age), " ago"});
}

std::string QueuedConflictsLine(int64_t n) {
  // Zero and negative counts give an empty string, so no line claims an overlap that does not
  // exist.
  if (n <= 0) return "";
  if (n == 1) return "your queue overlaps theirs in one place";
  return Cat({"your queue overlaps theirs in ", count(n), " places"});
}

// Task and person bring their own trailing " · " and vanish when empty. State and age are always
// written, with underscores in the state turned into spaces: "waiting_on_owner" reads "waiting on
// owner".
std::string ConflictSideMeta(std::string_view task, std::string_view who, std::string_view state,
                             Duration age) {
  std::string out;
  if (!task.empty()) out += Cat({task, " · "});
  if (!who.empty()) out += Cat({who, " · "});
  out += ReplaceAll(state, "_", " ");
  out += ' ';
  out += Age(age);
  return out;
}

}  // namespace kesh::team
