/*
 * Takes a verb's words through flag parsing, the test stop and JSON output, with refusals worded
 * in one place. Parse answers false once it has written its message, and the verb picks its own
 * exit code. JSON switches can also be pulled out of raw words without a flag set. The stop flag
 * and its counter are process-wide atomics, shared by every verb run in the process.
 */
#include "cli/common/verb_flags.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "base/strconv.h"
#include "base/strings.h"
#include "cli/common/termout.h"

namespace kesh::cli {

namespace {

std::atomic<bool> stop_after_parse{false};
std::atomic<int> stops{0};

}  // namespace

bool StopAfterParse() {
  if (!stop_after_parse.load(std::memory_order_relaxed)) return false;
  // Counted only while the stop is on, so a test can tell that a verb got here and did not return
  // 0 earlier.
  stops.fetch_add(1, std::memory_order_relaxed);
  return true;
}

namespace internal {

void SetStopAfterParseForTesting(bool on) {
  stops.store(0);
  stop_after_parse.store(on);
}

int StopsAfterParse() { return stops.load(); }

}  // namespace internal

bool IsJsonFlag(std::string_view a, bool* on) {
  // Drops one dash at most: "--json" becomes "-json", while "---json" becomes "--json" and fails
  // the next test.
  if (a.starts_with("--")) a.remove_prefix(1);
  if (!a.starts_with("-json")) return false;
  a.remove_prefix(5);
  bool value = true;
  if (!a.empty()) {
    if (a[0] != '=') return false;
    Result<bool> parsed = ParseBool(a.substr(1));
    if (!parsed) return false;
    value = *parsed;
  }
  // Written only on a match, so a refused word such as "--json=maybe" leaves the caller's earlier
  // value standing.
  if (on != nullptr) *on = value;
  return true;
}

bool TakeJsonFlag(std::vector<std::string>& args) {
  bool json = false;
  std::erase_if(args, [&](const std::string& a) { return IsJsonFlag(a, &json); });
  return json;
}

int PutJSONLine(std::FILE* out, std::FILE* err, std::string_view verb, const Result<std::string>& line) {
  if (!line) {
    Put(err, std::string(verb) + ": " + line.error().text() + "\n");
    return 1;
  }
  Put(out, *line);
  return 0;
}

int RefuseFlag(std::FILE* err, std::string_view words, std::string_view typed,
               std::initializer_list<std::string_view> switches) {
  Put(err, UnknownFlagRefusal("kesh " + std::string(words), typed,
                              std::span<const std::string_view>(switches.begin(), switches.size())));
  return 2;
}

std::string VerbRefusal(std::string_view command, std::string_view refusal) {
  const std::string head = std::string(command) + " ";
  // The head ends in a space, so only a whole command followed by its words counts as a synopsis.
  if (refusal.starts_with(head)) return UsageRefusal(command, "it takes " + std::string(refusal.substr(head.size())));
  return std::string(command) + ": " + std::string(refusal) + "\n";
}

VerbFlagOutput::VerbFlagOutput() : mem_(::open_memstream(&buf_, &len_)) {}

VerbFlagOutput::~VerbFlagOutput() {
  // Closing comes before the free, because the stream still owns and may update buf_ until then.
  if (mem_ != nullptr) std::fclose(mem_);
  std::free(buf_);
}

bool VerbFlagOutput::Parse(FlagSet& fs, const std::vector<std::string>& args,
                           std::string_view usage, std::string_view words) {
  const Status parsed = fs.Parse(args);
  if (parsed) return true;
  if (!words.empty() && Is(parsed.error(), kErrFlagNotDefined)) {
    Put(stderr, UsageRefusal("kesh " + std::string(words), parsed.error().text()));
    return false;
  }
  if (RefusalProgram() != nullptr && !Is(parsed.error(), kErrHelp)) {
    // The one shape of a usage error, not the verb's whole usage.
    Put(stderr, UsageRefusal(words.empty() ? fs.Command() : "kesh " + std::string(words),
                             parsed.error().text()));
    return false;
  }
  std::string said;
  if (mem_ != nullptr) {
    // A memory stream brings buf_ and len_ up to date only on a flush or close.
    std::fflush(mem_);
    said.assign(buf_, len_);
  }
  std::string line = said.substr(0, said.find('\n'));
  std::string text;
  // A first line that is already the set's usage heading is dropped, since the verb's own usage
  // follows.
  if (!line.empty() && !HasPrefix(line, "Usage of")) text = line + "\n";
  text += usage;
  Put(stderr, text);
  return false;
}

}  // namespace kesh::cli
