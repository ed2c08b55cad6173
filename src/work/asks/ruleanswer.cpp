// The rule book a work store fires standing rules from, and what an answered
// question says of the rule that answered it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "work/asks/rules.h"
#include "base/strings.h"

namespace kesh::work {
namespace {

using BookList = std::vector<Rule>;

// 16 MiB, or 16,777,216 bytes; the test below is strictly greater, so a file of exactly that size
// still loads.
constexpr size_t kBookFileMax = 16 << 20;
constexpr std::string_view kForeignRulesFile =
    "rules.json may be changed by another user of this machine, so its standing rules do not fire — only the "
    "daemon writes it, with mode 0600";

// The file's text, or nullopt when it does not exist. A file another user
// owns, or one group or others may write, is refused: any such user could
// otherwise answer the owner's questions in the owner's name.
Result<std::optional<std::string>> readOwnRules(const std::string& path) {
  // O_NONBLOCK matters when the path names a FIFO: a plain read-only open would hang until a
  // writer came, while this one returns and lets the S_ISREG test refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return ::kesh::Fail(Wrap(PathError("open", path, errno), "reading rules.json"));
  }
  ScopeExit closer([fd] { ::close(fd); });
  struct stat st {};
  // Asked of the open descriptor, not the path, so the type, owner and mode tested are those of
  // the very file read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return ::kesh::Fail(Wrap(PathError("stat", path, errno), "reading rules.json"));
  if (!S_ISREG(st.st_mode)) {
    return ::kesh::Fail(Wrap(Error(Code::kInvalidArgument, "read " + path + ": not a regular file"), "reading rules.json"));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ::kesh::Fail(MakeRefusal(std::string(kForeignRulesFile)));
  }
  std::string text;
  char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ::kesh::Fail(Wrap(PathError("read", path, errno), "reading rules.json"));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Counted while reading rather than taken from st_size, so a file that grows meanwhile is
    // still bounded; text runs at most one buffer past the limit.
    if (text.size() > kBookFileMax) {
      return ::kesh::Fail(Wrap(Error(Code::kInvalidArgument, "read " + path + ": too large"), "reading rules.json"));
    }
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

RuleBook::RuleBook() : list_(std::make_shared<const BookList>()) {}

void RuleBook::Set(std::string_view login, const Rules& doc) {
  auto next = std::make_shared<BookList>();
  if (!login.empty() && !doc.Newer() && (doc.Owner.empty() || doc.Owner == login)) {
    for (const Rule& r : doc.RuleList) {
      if (r.Active() && r.Owner == login) next->push_back(r);
    }
  }
  // The list becomes a pointer to const before the store: std::atomic_store takes one type for
  // both arguments, and list_ points to const. It is complete by now, and no one changes it
  // afterwards.
  std::shared_ptr<const BookList> whole = std::move(next);
  std::atomic_store(&list_, std::move(whole));
}

// Every way out goes through Set, so a failed reload does not leave the former rules firing. The
// error paths pass an empty login, for which Set keeps nothing.
Status RuleBook::Load(const std::string& state_dir, std::string_view login) {
  if (state_dir.empty()) {
    Set(login, Rules{});
    return Ok();
  }
  auto read = readOwnRules(path::Join(state_dir, "rules.json"));
  if (!read) {
    Set("", Rules{});
    return ::kesh::Fail(std::move(read).error());
  }
  if (!*read) {
    Set(login, Rules{});
    return Ok();
  }
  auto doc = DecodeRules(**read);
  if (!doc) {
    Set("", Rules{});
    return ::kesh::Fail(std::move(doc).error());
  }
  Set(login, *doc);
  return Ok();
}

// Works on one snapshot, which the local pointer keeps alive while a concurrent Set puts another
// list in place. out may be null when only the yes or no is wanted, and is left untouched on
// false.
bool RuleBook::For(const RuleFacts& facts, Rule* out) const {
  const std::shared_ptr<const BookList> list = std::atomic_load(&list_);
  for (const Rule& r : *list) {
    if (!r.Facts.Same(facts)) continue;
    if (out) *out = r;
    return true;
  }
  return false;
}

std::optional<AnswerRule> HumanRequest::AnswerRule() const {
  // The labels come out in the order of Options, not of ChosenOptions; a chosen id that is no
  // longer among the options adds no label.
  if (AnsweredVia != "rule") return std::nullopt;
  std::vector<std::string> labels;
  for (const QuestionOption& o : Options) {
    if (std::find(ChosenOptions.begin(), ChosenOptions.end(), o.ID) != ChosenOptions.end()) labels.push_back(o.Label);
  }
  // Qualified because inside this method the bare name means the method itself, not the type.
  return ::kesh::work::AnswerRule{RuleID, Join(labels, ", ")};
}

std::string RuleFiledSentence(bool held, const HumanRequest& q) {
  std::string out = fmt::format(
      "filed on {} as a {} question — and answered at once by your owner's standing rule {} ({}): \u201c{}\u201d.\n",
      q.TaskID, q.Kind, q.RuleID, q.RuleKey, Said(q));
  if (held) {
    out += fmt::format(
        "{0} is ready again and held for this session. Continue; the rule's answer is recorded on the task and your "
        "owner sees it.\n\n    work claim {0}",
        q.TaskID);
  } else {
    out += fmt::format(
        "{0} is ready again, but Kesh could not affirm this session is live, so it is not held for it — claim it to "
        "continue. The rule's answer is recorded on the task and your owner sees it.\n\n    work claim {0}",
        q.TaskID);
  }
  return out;
}

}  // namespace kesh::work
