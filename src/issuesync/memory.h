#pragma once
// What the issue pass remembers between passes, in memory only: when the
// next whole pass is due, which repositories may send, the issue numbers of
// each target's full reads and the labels known to exist on GitHub. Empty
// after a restart. Safe for concurrent use: every method holds the memory's
// own mutex for its body and nothing else.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

class issuePollMemory {
 public:
  // Whether t is before the next due time.
  bool notBefore(Time t);
  // The zero time asks for a whole pass at the next tick.
  void setNextDue(Time t);
  Time nextDue();

  std::vector<std::string> sendable();
  void setSendable(std::vector<std::string> keys);

  // The page of the key's full read to ask next: a cursor the memory has no
  // pages for (a restart mid-read) starts again at page 1.
  int64_t fullPage(std::string_view key, int64_t cursor);
  // Page 1 starts the read's list afresh; later pages add to it.
  void sawFull(std::string_view key, int64_t page, const std::vector<int64_t>& numbers);
  // Ends the key's full read: the previous complete read's numbers followed
  // by this one's, and true; nothing after the first complete read.
  std::pair<std::vector<int64_t>, bool> finishFull(std::string_view key);

  bool labelEnsured(std::string_view key, std::string_view label);
  void setLabelEnsured(std::string_view key, std::string_view label);
  void forgetEnsured(std::string_view key);

 private:
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>, std::less<>> seen;
  std::map<std::string, std::vector<int64_t>, std::less<>> lastFull;
  Time nextDue_{};
  std::vector<std::string> sendKeys;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> ensured;
};

// Whether the row's queued writes may go out: mirrored to a GitHub target
// without a file reason, and on or gated only as public (so its writes can
// be parked).
bool sendable(const work::MirrorRepo& row);

// Whether any key has a write due at now; the first key with one answers.
bool outboxDue(const Context& ctx, work::IssueMirror& store, const std::vector<std::string>& keys, Time now);

}  // namespace kesh::issuesync
