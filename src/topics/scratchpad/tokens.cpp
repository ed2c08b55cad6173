/*
 * Scores short texts against the board's tasks and pull requests by the stems they share. The
 * first call to candidates() builds the index, drawing token sets through taskToks and prToks,
 * which share results across builds by way of tokensFor and the memo. A line then walks the
 * postings of its stems to add up shared weights, and overlap or coverOf turns such a sum into a
 * score. Hit buffers pass between lines and the index's free list, and must go back zeroed because
 * line() takes zero to mean "not hit yet".
 */
#include "topics/scratchpad/tokens.h"

#include <algorithm>
#include <utility>

#include "base/hash.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/context.h"
#include "topics/scratchpad/entry.h"

namespace kesh::topics::scratchpad {
namespace {

// Lets taskHit() and prHit() return a reference even when the line holds no buffer.
const std::vector<uint32_t> kNoHits;

}  // namespace

double scratchOverlapWeight(std::string_view stem) {
  for (size_t i = 0; i < stem.size();) {
    // ASCII is settled without decoding: its only decimal digits are 0 to 9.
    const auto c = static_cast<unsigned char>(stem[i]);
    if (c < 0x80) {
      if (c >= '0' && c <= '9') return 2;
      i++;
      continue;
    }
    const DecodedRune r = DecodeRune(stem.substr(i));
    if (IsDigit(r.rune)) return 2;
    // Steps at least one byte, so the loop ends even if a decode reports size 0.
    i += static_cast<size_t>(std::max(r.size, 1));
  }
  return 1;
}

// Looks at bytes only, so a stem whose sole digit is non-ASCII weighs 2 in scratchOverlapWeight
// but 1 here; wsum and csum can therefore differ for the same set.
double scratchCoverWeight(std::string_view stem) {
  return std::any_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }) ? 2 : 1;
}

std::string scratchTaskTokID(std::string_view id) {
  std::string s("task");
  // Appended on its own because a NUL inside the literal would end the string there.
  s.push_back('\0');
  s.append(id);
  return s;
}

std::string scratchPRTokID(std::string_view url, std::string_view number) {
  std::string s(url.empty() ? "pr#" : "pr");
  s.push_back('\0');
  s.append(url.empty() ? number : url);
  return s;
}

scratchToks newScratchToks(std::string_view title, std::string_view words) {
  scratchToks t;
  t.set = overlapTokens(words);
  t.refs = scratchTaskIDsIn(title);
  for (const std::string& s : t.set) {
    t.wsum += scratchOverlapWeight(s);
    t.csum += scratchCoverWeight(s);
  }
  return t;
}

std::array<uint8_t, 32> scratchTokSum(std::string_view title, std::string_view words) {
  Sha256Hasher h;
  h.Update(title);
  // The separator keeps "ab", "c" and "a", "bc" from hashing alike. The explicit length is needed,
  // since a view made from the bare literal would be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(words);
  return h.Final();
}

// ---- Lines ----

scratchLine::scratchLine(scratchLine&& o) noexcept
    : set(std::move(o.set)), wsum(o.wsum), hits_(std::move(o.hits_)), idx_(o.idx_) {
  o.idx_ = nullptr;
}

// Walks the hit lists rather than the whole board, so the cost follows the number of hits. A
// second call, or one on a moved-from line, finds no buffer and does nothing.
void scratchLine::release() {
  if (!hits_) return;
  for (uint32_t p : hits_->taskHit) hits_->task[p] = 0;
  for (uint32_t p : hits_->prHit) hits_->pr[p] = 0;
  hits_->taskHit.clear();
  hits_->prHit.clear();
  if (idx_) idx_->free.push_back(std::move(hits_));
  hits_.reset();
}

const std::vector<uint32_t>& scratchLine::taskHit() const { return hits_ ? hits_->taskHit : kNoHits; }
const std::vector<uint32_t>& scratchLine::prHit() const { return hits_ ? hits_->prHit : kNoHits; }

// Weighted shared part of the union: with wsum 4, t.wsum 3 and shared 2 the score is 2 / 5 = 0.4.
// shared must come from a line made with overlap weights.
double scratchLine::overlap(double shared, const scratchToks& t) const {
  if (set.empty() || t.set.empty()) return 0;
  const double denom = wsum + t.wsum - shared;
  return denom > 0 ? shared / denom : 0;
}

// Measures how much of t the text covers, whatever else the text holds: shared 2 of csum 4 gives
// 0.5.
double scratchLine::coverOf(double shared, const scratchToks& t) const {
  if (set.empty() || t.set.empty() || t.csum <= 0) return 0;
  return shared / t.csum;
}

// ---- The index ----

scratchLine scratchIndex::line(std::vector<std::string> set, bool cover) {
  scratchLine l;
  l.idx_ = this;
  // A recycled buffer already has the right sizes, because nTask and nPR are set before the first
  // line is made.
  if (!free.empty()) {
    l.hits_ = std::move(free.back());
    free.pop_back();
  } else {
    l.hits_ = std::make_unique<scratchHits>();
    l.hits_->task.assign(nTask, 0);
    l.hits_->pr.assign(nPR, 0);
  }
  scratchHits& h = *l.hits_;
  for (const std::string& stem : set) {
    const double w = cover ? scratchCoverWeight(stem) : scratchOverlapWeight(stem);
    l.wsum += w;
    for (uint32_t p : at(taskWord, stem)) {
      // Weights are 1 or 2, so zero means a first hit and each position is listed once. A stem
      // repeated in set would add its weight again.
      if (h.task[p] == 0) h.taskHit.push_back(p);
      h.task[p] += w;
    }
    for (uint32_t p : at(prWord, stem)) {
      if (h.pr[p] == 0) h.prHit.push_back(p);
      h.pr[p] += w;
    }
  }
  l.set = std::move(set);
  return l;
}

// The first pass marks and counts, the second clears each mark as it collects: {3, 1} and {1, 2}
// give 3, 1, 2, then sorted 1, 2, 3. Lists should be all of tasks or all of pull requests, as
// positions of the two kinds look the same.
std::vector<uint32_t> scratchIndex::unionOf(std::span<const posting* const> lists) {
  size_t n = 0;
  for (const posting* list : lists) {
    for (uint32_t p : *list) {
      if (!mark[p]) {
        mark[p] = 1;
        n++;
      }
    }
  }
  std::vector<uint32_t> out;
  out.reserve(n);
  for (const posting* list : lists) {
    for (uint32_t p : *list) {
      if (mark[p]) {
        mark[p] = 0;
        out.push_back(p);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

const scratchIndex::posting& scratchIndex::at(const scratchStrMap<posting>& m, std::string_view key) {
  static const posting kNone;
  auto it = m.find(key);
  return it == m.end() ? kNone : it->second;
}

// ---- The builder's parts ----

scratchToks scratchBuild::tokensFor(const std::string& id, std::string_view title, std::string_view words) {
  if (!matchMemo) return newScratchToks(title, words);
  const std::array<uint8_t, 32> sum = scratchTokSum(title, words);
  {
    std::lock_guard lock(matchMemo->mu);
    auto it = matchMemo->toks.find(id);
    // A row counts only if both text and algorithm version match; otherwise it is computed anew
    // and replaced below.
    if (it != matchMemo->toks.end() && it->second.sum == sum && it->second.ver == kScratchTokVersion) {
      // Only ever raised here, so a build with a lower generation can't set back a newer one's
      // mark.
      if (it->second.gen < memoGen) it->second.gen = memoGen;
      return it->second.toks;
    }
  }
  // Computed with the lock released, so two builds may both do this work for one id; the later
  // write stays.
  scratchToks toks = newScratchToks(title, words);
  std::lock_guard lock(matchMemo->mu);
  matchMemo->toks.insert_or_assign(id, scratchTokEntry{.sum = sum, .ver = kScratchTokVersion, .gen = memoGen, .toks = toks});
  return toks;
}

const scratchToks& scratchBuild::taskToks(size_t i) {
  if (taskTok.size() != in.Tasks.size()) {
    taskTok.assign(in.Tasks.size(), {});
    taskTokDone.assign(in.Tasks.size(), false);
  }
  if (!taskTokDone[i]) {
    const kesh::work::ScratchpadTask& t = in.Tasks[i];
    // Refs come from the title alone, stems from title and summary together.
    taskTok[i] = tokensFor(scratchTaskTokID(t.ID), t.Title, t.Title + " " + t.Summary);
    taskTokDone[i] = true;
  }
  return taskTok[i];
}

const scratchToks& scratchBuild::prToks(size_t i) {
  if (prTok.size() != in.PRs.size()) {
    prTok.assign(in.PRs.size(), {});
    prTokDone.assign(in.PRs.size(), false);
  }
  if (!prTokDone[i]) {
    const scratchPR& pr = in.PRs[i];
    prTok[i] = tokensFor(scratchPRTokID(pr.URL, pr.Number), pr.Title, pr.Title);
    prTokDone[i] = true;
  }
  return prTok[i];
}

// Marks rows of the whole board as used by this generation, including those this build never asked
// for. Ids are made before locking to keep the hold short; an id without a row is skipped.
void scratchBuild::keepBoardTokens() {
  if (!matchMemo) return;
  std::vector<std::string> ids;
  ids.reserve(in.Tasks.size() + in.PRs.size());
  for (const kesh::work::ScratchpadTask& t : in.Tasks) ids.push_back(scratchTaskTokID(t.ID));
  for (const scratchPR& pr : in.PRs) ids.push_back(scratchPRTokID(pr.URL, pr.Number));
  std::lock_guard lock(matchMemo->mu);
  for (const std::string& id : ids) {
    auto it = matchMemo->toks.find(id);
    if (it != matchMemo->toks.end() && it->second.gen < memoGen) it->second.gen = memoGen;
  }
}

scratchIndex& scratchBuild::candidates() {
  // Postings hold positions, so the order of in.Tasks and in.PRs must stay fixed once this has
  // run.
  if (cand) return *cand;
  cand.emplace();
  scratchIndex& x = *cand;
  x.nTask = static_cast<uint32_t>(in.Tasks.size());
  x.nPR = static_cast<uint32_t>(in.PRs.size());
  // Sized once: a board's postings are made in one go.
  x.taskWord.reserve(8 * x.nTask);
  x.taskRef.reserve(2 * x.nTask);
  x.taskBy.reserve(x.nTask);
  x.prWord.reserve(8 * x.nPR);
  x.prRef.reserve(2 * x.nPR);
  x.prBy.reserve(x.nPR);
  for (uint32_t i = 0; i < x.nTask; ++i) {
    const scratchToks& toks = taskToks(i);
    const kesh::work::ScratchpadTask& t = in.Tasks[i];
    for (const std::string& stem : toks.set) x.taskWord[stem].push_back(i);
    x.taskRef[t.ID].push_back(i);
    // A title naming its own id, or one id twice, puts the position in a list more than once;
    // unionOf drops the repeats.
    for (const std::string& ref : toks.refs) x.taskRef[ref].push_back(i);
    if (!t.CreatedBySession.empty()) x.taskBy[t.CreatedBySession].push_back(i);
  }
  for (uint32_t i = 0; i < x.nPR; ++i) {
    const scratchToks& toks = prToks(i);
    const scratchPR& pr = in.PRs[i];
    for (const std::string& stem : toks.set) x.prWord[stem].push_back(i);
    x.prRef["#" + pr.Number].push_back(i);
    for (const std::string& ref : toks.refs) x.prRef[ref].push_back(i);
    for (const std::string& s : pr.OpenedBy) x.prBy[s].push_back(i);
  }
  // Sized for the larger side, so one mark array serves unions of either kind.
  x.mark.assign(std::max(x.nTask, x.nPR), 0);
  return x;
}

}  // namespace kesh::topics::scratchpad
