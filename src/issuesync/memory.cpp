/*
 * Holds the issue pass's memory behind one mutex, and decides which queued writes may go out and
 * whether one is due. A full read of a target goes through fullPage and sawFull page by page, then
 * finishFull, which keeps the finished list for the next read to be joined with. The mutex is not
 * recursive, so a method here must not call another while holding it.
 */
#include "issuesync/memory.h"

#include "forge/pr_address.h"

namespace kesh::issuesync {

bool issuePollMemory::notBefore(Time t) {
  std::lock_guard lock(mu);
  return t < nextDue_;
}

void issuePollMemory::setNextDue(Time t) {
  std::lock_guard lock(mu);
  nextDue_ = t;
}

Time issuePollMemory::nextDue() {
  std::lock_guard lock(mu);
  return nextDue_;
}

std::vector<std::string> issuePollMemory::sendable() {
  std::lock_guard lock(mu);
  return sendKeys;
}

void issuePollMemory::setSendable(std::vector<std::string> keys) {
  std::lock_guard lock(mu);
  sendKeys = std::move(keys);
}

int64_t issuePollMemory::fullPage(std::string_view key, int64_t cursor) {
  std::lock_guard lock(mu);
  // With pages remembered, cursor 3 asks for page 4; with none, it goes back to page 1. Cursor 0
  // gives page 1 either way.
  if (cursor > 0 && !seen.contains(key)) return 1;
  return cursor > 0 ? cursor + 1 : 1;
}

void issuePollMemory::sawFull(std::string_view key, int64_t page, const std::vector<int64_t>& numbers) {
  std::lock_guard lock(mu);
  auto it = seen.find(key);
  if (page <= 1 || it == seen.end()) {
    seen.insert_or_assign(std::string(key), numbers);
    return;
  }
  // Duplicates stay: an issue seen on two pages is listed twice.
  it->second.insert(it->second.end(), numbers.begin(), numbers.end());
}

std::pair<std::vector<int64_t>, bool> issuePollMemory::finishFull(std::string_view key) {
  std::lock_guard lock(mu);
  std::vector<int64_t> now;
  // A key with no pages gives an empty list, which still counts as a complete read below.
  if (auto it = seen.find(key); it != seen.end()) {
    now = std::move(it->second);
    seen.erase(it);
  }
  auto last = lastFull.find(key);
  if (last == lastFull.end()) {
    lastFull.emplace(std::string(key), std::move(now));
    return {{}, false};
  }
  // If the last read saw 1 and 2 and this one 2 and 3, the answer is 1, 2, 2, 3, and the list kept
  // for next time is 2, 3.
  std::vector<int64_t> both = last->second;
  both.insert(both.end(), now.begin(), now.end());
  last->second = std::move(now);
  return {std::move(both), true};
}

bool issuePollMemory::labelEnsured(std::string_view key, std::string_view label) {
  std::lock_guard lock(mu);
  auto it = ensured.find(key);
  return it != ensured.end() && it->second.contains(label);
}

void issuePollMemory::setLabelEnsured(std::string_view key, std::string_view label) {
  std::lock_guard lock(mu);
  auto it = ensured.find(key);
  if (it == ensured.end()) it = ensured.emplace(std::string(key), std::set<std::string, std::less<>>{}).first;
  it->second.emplace(label);
}

void issuePollMemory::forgetEnsured(std::string_view key) {
  std::lock_guard lock(mu);
  if (auto it = ensured.find(key); it != ensured.end()) ensured.erase(it);
}

bool sendable(const work::MirrorRepo& row) {
  if (row.Store != "github" || !row.FileReason.empty()) return false;
  // An off row passes only when its gate reason is "public"; one still "pending" is held back.
  if (!row.On && row.GateReason != "public") return false;
  return outputs::GitHubRepository(row.TargetKey).ok;
}

bool outboxDue(const Context& ctx, work::IssueMirror& store, const std::vector<std::string>& keys, Time now) {
  for (const std::string& key : keys) {
    // A limit of 1 is enough to learn whether anything is due. A failed read counts as nothing due
    // for that key, and the loop moves on to the next.
    auto due = store.DueOutbox(ctx, key, now, 1);
    if (due && !due->empty()) return true;
  }
  return false;
}

}  // namespace kesh::issuesync
