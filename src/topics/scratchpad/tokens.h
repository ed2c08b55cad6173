#pragma once
// Token matching of the board's tasks and pull requests against one short
// text: a token set per task and pull request, an inverted index per build
// from stems, task refs and filing sessions to board positions, lines that
// add up the weight each candidate shares with a text in recycled hit
// buffers, the overlap and cover scores, and the union of candidate lists
// in board order.
//
// The index, its lines and buffers belong to one build and are used from
// its one thread. The token rows of scratchMatchMemo are shared by the
// builds of one repository and read or written only under its mu, never
// while a token set is computed.

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesh::topics::scratchpad {

// The tokens of one task or pull request.
struct scratchToks {
  std::vector<std::string> set;   // overlap stems of its words, each once
  std::vector<std::string> refs;  // task ids in its title, in order, repeats kept
  double wsum = 0;                // overlap weights of set
  double csum = 0;                // cover weights of set
  friend bool operator==(const scratchToks&, const scratchToks&) = default;
};

// The token algorithm's version, stored with each memo row.
inline constexpr int kScratchTokVersion = 1;

// One memoised token set, keyed by token id.
struct scratchTokEntry {
  std::array<uint8_t, 32> sum{};  // SHA-256 of title, NUL, words
  int ver = kScratchTokVersion;
  uint64_t gen = 0;  // the last build generation that used it
  scratchToks toks;
};

struct scratchTransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using scratchStrMap = std::unordered_map<std::string, V, scratchTransparentHash, std::equal_to<>>;

// What the token matching and the near items keep in a repository's entry
// memo: the token rows and the counter of near-item scores. Safe for
// concurrent use: toks is guarded by mu, held for one map read or write.
struct scratchMatchMemo {
  std::mutex mu;
  scratchStrMap<scratchTokEntry> toks;  // guarded by mu
  std::atomic<int64_t> scored{0};
};

// Weights of one stem: 2 with any Unicode decimal digit (overlap) or any
// ASCII digit (cover), else 1.
double scratchOverlapWeight(std::string_view stem);
double scratchCoverWeight(std::string_view stem);
// "task", NUL, the id; "pr", NUL, the URL, or "pr#", NUL, the number when
// the URL is empty.
std::string scratchTaskTokID(std::string_view id);
std::string scratchPRTokID(std::string_view url, std::string_view number);

// The token set of title and words.
scratchToks newScratchToks(std::string_view title, std::string_view words);
// SHA-256 of title, NUL, words.
std::array<uint8_t, 32> scratchTokSum(std::string_view title, std::string_view words);

// One position's weights and the positions that have any.
struct scratchHits {
  std::vector<double> task;  // one per task position; zero while idle
  std::vector<double> pr;
  std::vector<uint32_t> taskHit;  // in the order they first became non-zero
  std::vector<uint32_t> prHit;
};

struct scratchIndex;

// A text's stems and what each candidate shares with them. Borrows its
// index, which must outlive it; gives its buffer back on release or at its
// end, whichever comes first.
class scratchLine {
 public:
  scratchLine() = default;
  scratchLine(scratchLine&& o) noexcept;
  scratchLine& operator=(scratchLine&&) = delete;
  scratchLine(const scratchLine&) = delete;
  ~scratchLine() { release(); }

  // Zeroes only the written floats and returns the buffer to the index.
  void release();

  // The shared weight of a task or pull request position; 0 when released.
  double task(uint32_t p) const { return hits_ ? hits_->task[p] : 0; }
  double pr(uint32_t p) const { return hits_ ? hits_->pr[p] : 0; }
  // The positions sharing at least one stem; empty once released.
  const std::vector<uint32_t>& taskHit() const;
  const std::vector<uint32_t>& prHit() const;

  // shared / (wsum + t.wsum − shared); 0 when either set is empty.
  double overlap(double shared, const scratchToks& t) const;
  // shared / t.csum, shared taken from a cover-weighted line; 0 when
  // either set is empty.
  double coverOf(double shared, const scratchToks& t) const;

  std::vector<std::string> set;
  double wsum = 0;

 private:
  friend struct scratchIndex;
  std::unique_ptr<scratchHits> hits_;
  scratchIndex* idx_ = nullptr;
};

// Postings of one build's board: positions are the tasks' places in the
// inputs (0 to nTask − 1) and the pull requests' (0 to nPR − 1).
struct scratchIndex {
  using posting = std::vector<uint32_t>;
  scratchStrMap<posting> taskWord;  // stem → tasks holding it
  scratchStrMap<posting> prWord;
  scratchStrMap<posting> taskRef;  // id → that task and tasks whose titles name it
  scratchStrMap<posting> prRef;    // "#n" → that pull request; id → pull requests naming it
  scratchStrMap<posting> taskBy;   // session → tasks it created
  scratchStrMap<posting> prBy;     // session → pull requests it opened
  uint32_t nTask = 0;
  uint32_t nPR = 0;
  std::vector<std::unique_ptr<scratchHits>> free;
  std::vector<uint8_t> mark;  // all clear between uses

  // A line over the stems, cover weights when cover, else overlap weights.
  scratchLine line(std::vector<std::string> set, bool cover);
  // The distinct positions of the lists, ascending; the marks are clear
  // again afterwards. (The union of the lists.)
  std::vector<uint32_t> unionOf(std::span<const posting* const> lists);
  std::vector<uint32_t> unionOf(std::initializer_list<const posting*> lists) {
    return unionOf(std::span<const posting* const>(lists.begin(), lists.size()));
  }
  // The posting under key, or an empty one.
  static const posting& at(const scratchStrMap<posting>& m, std::string_view key);
};

}  // namespace kesh::topics::scratchpad
