/*
 * Turns a result's note that a pull request was created into a detected row, once the command, the
 * output and any saved file bear it out. RuntimePRRow checks the event first and goes to the disk
 * only when those checks pass; PersistedOutput then vets the path and the open file, and
 * ReadPersisted bounds what is read. Addresses are compared in lower-cased normal form, so
 * spelling alone does not separate them. A failed check gives no row at all.
 */
#include "outputs/runtime_pr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <re2/re2.h>

#include "base/path.h"
#include "base/strings.h"
#include "outputs/pending_creates.h"
#include "forge/pr_create_cmd.h"
#include "outputs/state/references.h"
#include "forge/shell_words.h"

namespace kesh::outputs {

namespace {

// The words must stand at the start or after a space or a shell separator. They also match inside
// plain text, as in "echo gh pr create", so a match alone does not prove a create. The pattern is
// never freed, which keeps it usable during program exit.
const RE2& GHPRCreateWords() {
  static const RE2* re = new RE2(R"((^|[\s;&|(])gh\s+pr\s+create\b)");
  return *re;
}

// Each match eats the command up to its own end, so "gh pr create --head a && gh pr create --head
// b" gives 2.
int CountCreateWords(std::string_view command) {
  re2::StringPiece in(command.data(), command.size());
  int n = 0;
  while (RE2::FindAndConsume(&in, GHPRCreateWords())) {
    ++n;
    if (in.empty()) break;
  }
  return n;
}

}  // namespace

// Octo/App and octo/app with the same number fall together and count as 1.
size_t FoldedCount(const std::vector<std::string>& addresses) {
  std::set<std::string> forms;
  for (const std::string& a : addresses) forms.insert(ToLower(Normalise(a)));
  return forms.size();
}

// The caller keeps ownership of fd and closes it.
std::optional<std::string> ReadPersisted(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked while reading, since a file can grow after its size was taken. Exactly 8 MiB passes,
    // and the text never exceeds the limit by more than one buffer.
    if (out.size() > static_cast<size_t>(kMaxPersistedOutput)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> PersistedOutput(const wire::TxRuntimePR& note) {
  if (note.persisted_path.empty() || note.persisted_root.empty()) return std::nullopt;
  const std::string p = path::Clean(note.persisted_path);
  // Both sides are cleaned first, so a root of "/r/" fits "/r/a.txt", while "/r/deeper/a.txt" is
  // refused because its folder is not the root itself.
  if (!path::IsAbs(p) || path::Dir(p) != path::Clean(note.persisted_root)) return std::nullopt;
  // The reported size can only refuse early; the real size is checked on the open file.
  if (note.persisted_size > kMaxPersistedOutput) return std::nullopt;
  struct stat link_st {};
  if (::lstat(p.c_str(), &link_st) != 0 || !S_ISREG(link_st.st_mode)) return std::nullopt;
  // The path may change after lstat: O_NOFOLLOW refuses a link put in its place, and O_NONBLOCK
  // keeps the open from hanging on a pipe.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The same device and inode show that the opened file is the one lstat saw.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != link_st.st_dev || st.st_ino != link_st.st_ino ||
      st.st_size > kMaxPersistedOutput)
    return std::nullopt;
  return ReadPersisted(fd);
}

std::optional<Detected> RuntimePRRow(std::string_view session, std::string_view thread, std::string_view folder,
                                     std::string_view tool, const wire::TxEvent& event, std::string_view command,
                                     const wire::TxResult* result, int creates, bool understood) {
  if (tool != "Bash" || result == nullptr || !result->runtime_pr || result->runtime_pr->action != "created")
    return std::nullopt;
  const wire::TxRuntimePR& note = *result->runtime_pr;
  // A cut command or output could lack create words or addresses that the counts below rely on.
  if ((event.tool && event.tool->truncated) || result->truncated) return std::nullopt;
  if (result->error_stated && !result->ok) return std::nullopt;
  if (!RE2::PartialMatch(command, GHPRCreateWords())) return std::nullopt;
  // Catches words that are only text: "echo gh pr create" matches the pattern but is understood to
  // make none. When the command was not understood, the words are enough.
  if (understood && creates == 0) return std::nullopt;
  if (note.url.empty()) return std::nullopt;

  std::string saved;
  const bool persisted = !note.persisted_path.empty();
  if (persisted) {
    std::optional<std::string> read = PersistedOutput(note);
    if (!read) return std::nullopt;
    saved = std::move(*read);
  }
  const std::string_view output = persisted ? std::string_view(saved) : std::string_view(result->output);
  const std::vector<std::string> addresses = DistinctPRURLs(output);
  const std::string want = ToLower(Normalise(note.url));
  std::string ref;
  for (const std::string& a : addresses)
    if (ToLower(Normalise(a)) == want) {
      ref = a;
      break;
    }
  if (ref.empty()) return std::nullopt;
  // With several addresses, each needs a create to account for it: two addresses and one create
  // are refused. Two creates with one a dry run pass the count, 2 against 2, and are refused by
  // the shell analysis instead.
  if (FoldedCount(addresses) > 1) {
    const PRShellAnalysis analysis = AnalyzePRShellFlags(command, 0);
    if (CountCreateWords(command) < static_cast<int>(addresses.size()) || (analysis.understood && analysis.help))
      return std::nullopt;
  }
  // A row from a saved file takes the note's spelling, one from the direct output keeps the
  // output's.
  if (persisted) ref = note.url;

  Detected d;
  d.Kind = "pull_request";
  d.Ref = ref;
  d.Session = std::string(session);
  d.Thread = std::string(thread);
  d.ToolCallID = event.tool ? event.tool->tool_use_id : std::string();
  d.Tool = "Bash";
  d.Seq = event.seq;
  d.At = event.at;
  d.Cwd = CreateCwd(event, command, folder);
  d.Detail = "Claude Code reported that the gh pr create call in this session created this pull request";
  d.Rule = "pr_runtime_reported";
  return d;
}

}  // namespace kesh::outputs
