/*
 * Words the refusals for arguments that cannot be used, in terms of the argument's name and what
 * it should have been. workArgsDecodeRefusal explains an error met while decoding, and
 * workArgsBoundRefusal checks the decoded values against their byte limits. Both only build text,
 * and the second gives nullopt when every value it checks fits.
 */
#include "worktool/arguments.h"

#include <utility>
#include <vector>

#include "base/json_read.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::worktool {

namespace {

constexpr std::string_view kString = "a string";
constexpr std::string_view kStrings = "a list of strings";

// The kind each argument must be, in the words a caller reads.
struct argKind {
  std::string_view key;
  std::string_view kind;
};
constexpr argKind kArgKinds[] = {
    {"blocked_by", "a list of task ids (strings)"},
    {"separate_from", "a list of task ids (strings)"},
    {"tasks", "a list of task ids (strings)"},
    {"recommended", kStrings},
    {"chosen", kStrings},
    {"outputs", kStrings},
    {"findings_done", "a list of whole numbers, the findings' numbers"},
    {"options", "a list of objects, each with `label` and optionally `id`, `consequence` and `ref` as strings"},
    {"satisfied_by", "an object naming a pull request: `url`, or `number` with `repo`, and `state`"},
    {"chose_none", "true or false"},
};

// An argument missing from the table is described as a string, so one of another kind needs an
// entry there or its refusal will mislead. "tasks" gives "a list of task ids (strings)", while
// "task" falls through to "a string".
std::string_view KindOf(std::string_view key) {
  for (const argKind& k : kArgKinds)
    if (k.key == key) return k.kind;
  return kString;
}

std::string WithArticle(std::string_view given) {
  const std::vector<std::string> words = Fields(given);
  // Only the first word of the description is kept, so "object" reads "an object" and "string"
  // reads "a string". "null" takes no article.
  const std::string kind = words.empty() ? std::string(given) : words.front();
  if (kind == "null") return "null";
  const bool vowel = !kind.empty() && std::string_view("aeiou").find(kind.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + kind;
}

// A value quoted no longer than its form can be.
std::string Begins(std::string_view v, size_t max) { return Quote(CutAtBytes(v, max)) + "…"; }

// Borrows the value by pointer, so an entry must not outlive the workArgs it was built from.
struct boundArg {
  std::string_view key;
  const std::string* value;
  size_t max;
  std::string_view form;
};

}  // namespace

std::string workArgsDecodeRefusal(std::string_view arguments, const Error& err) {
  // Parsing again tells broken JSON from valid JSON of the wrong kind, which need different
  // sentences.
  if (!json::Document::Parse(arguments)) return "the arguments did not parse as JSON: " + err.text();
  const auto* where = As<json::FieldKindError>(err);
  // Errors that are not about a field's kind pass through in their own words.
  if (where == nullptr) return err.text();
  if (where->path.empty())
    return "the `work` tool's arguments must be one object of named arguments (this call gave " +
           WithArticle(where->given) + ").";
  // Only the outermost name is used, so a wrong kind deep inside `options` is reported against
  // `options` as a whole.
  const std::string& key = where->path.front();
  return "`" + key + "` must be " + std::string(KindOf(key)) + " (this call gave " + WithArticle(where->given) +
         " there).";
}

std::optional<std::string> workArgsBoundRefusal(const workArgs& a) {
  const boundArg single[] = {
      {"action", &a.Action, kMaxWordBytes, "an action word"},
      {"task", &a.Task, kMaxIDBytes, "an id"},
      {"discovered_from", &a.DiscoveredFrom, kMaxIDBytes, "an id"},
      {"add_to", &a.AddTo, kMaxIDBytes, "an id"},
      {"link_to", &a.LinkTo, kMaxIDBytes, "an id"},
      {"into", &a.Into, kMaxIDBytes, "an id"},
      {"reading", &a.Reading, kMaxIDBytes, "an id"},
      {"slot", &a.Slot, kMaxIDBytes, "an id"},
      {"for", &a.For, kMaxWordBytes, "an agent's name"},
      {"addressee", &a.Addressee, kMaxWordBytes, "a name"},
      {"capacity", &a.Capacity, kMaxWordBytes, "a capacity word"},
      {"kind", &a.Kind, kMaxWordBytes, "a kind word"},
      {"rule_key", &a.RuleKey, kMaxWordBytes, "a rule key"},
      {"repository", &a.Repository, kMaxPathBytes, "a repository's address or path"},
      {"checkpoint", &a.Checkpoint, kMaxPathBytes, "a path"},
      {"worktree", &a.Worktree, kMaxPathBytes, "a path"},
      {"helper", &a.Helper, kMaxPathBytes, "a helper's name or path"},
  };
  std::vector<boundArg> all(std::begin(single), std::end(single));
  // Ids in a list are bounded one by one, under the name of their list. The number of ids is not
  // limited here.
  for (const auto& [key, list] : {std::pair<std::string_view, const std::vector<std::string>*>{"blocked_by", &a.BlockedBy},
                                  {"separate_from", &a.SeparateFrom},
                                  {"tasks", &a.Tasks}})
    for (const std::string& id : *list) all.push_back({key, &id, kMaxIDBytes, "an id"});
  // The first value over its limit ends the check, single arguments before lists, so one call
  // reports one problem.
  for (const boundArg& b : all) {
    // Measured in bytes after trimming: surrounding blanks do not count, and a value exactly at
    // the limit passes.
    const std::string_view v = TrimSpace(*b.value);
    if (v.size() <= b.max) continue;
    // The quoted beginning is cut at the same limit, so a huge value cannot make the refusal huge.
    return "`" + std::string(b.key) + "` is " + Comma(static_cast<int64_t>(v.size())) + " bytes long, and " +
           std::string(b.form) + " is at most " + Comma(static_cast<int64_t>(b.max)) + " (it begins " +
           Begins(v, b.max) + "); nothing was done.";
  }
  return std::nullopt;
}

}  // namespace kesh::worktool
