#pragma once
// A sorted set of texts held in one buffer: a text costs its bytes and
// sixteen more, where a node set of strings paid a node and often a heap
// string besides. Changed in batches (InsertAll, EraseAll, EraseIf), each
// of which writes the buffer afresh: for sets read often and changed by
// whole passes, not for one insert at a time over a large set.
//
// Not safe for concurrent use; concurrent contains() calls are.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {

class TextSet {
 public:
  bool contains(std::string_view t) const {
    auto it = std::lower_bound(spans_.begin(), spans_.end(), t,
                               [this](const span& s, std::string_view k) { return at(s) < k; });
    return it != spans_.end() && at(*it) == t;
  }
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }

  // Calls fn with each text in byte order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const span& s : spans_) fn(at(s));
  }

  // Adds every text of ts not held yet (ts may repeat and be in any order).
  void InsertAll(std::vector<std::string_view> ts) {
    std::erase_if(ts, [this](std::string_view t) { return contains(t); });
    if (ts.empty()) return;
    std::sort(ts.begin(), ts.end());
    ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
    std::vector<std::string_view> all;
    all.reserve(spans_.size() + ts.size());
    std::vector<std::string_view> held = Views();
    std::merge(held.begin(), held.end(), ts.begin(), ts.end(), std::back_inserter(all));
    Rebuild(all);
  }
  // Removes every text of ts that is held.
  void EraseAll(std::vector<std::string_view> ts) {
    if (ts.empty() || spans_.empty()) return;
    std::sort(ts.begin(), ts.end());
    EraseIf([&](std::string_view t) { return std::binary_search(ts.begin(), ts.end(), t); });
  }
  // Removes every text pred holds true of.
  template <class Pred>
  void EraseIf(Pred&& pred) {
    std::vector<std::string_view> kept = Views();
    const size_t before = kept.size();
    std::erase_if(kept, pred);
    if (kept.size() != before) Rebuild(kept);
  }

 private:
  struct span {
    size_t at = 0;
    size_t size = 0;
  };

  std::string_view at(const span& s) const { return std::string_view(text_).substr(s.at, s.size); }
  std::vector<std::string_view> Views() const {
    std::vector<std::string_view> out;
    out.reserve(spans_.size());
    for (const span& s : spans_) out.push_back(at(s));
    return out;
  }
  // ts sorted and unique; they may view text_, which is let go only after.
  void Rebuild(const std::vector<std::string_view>& ts) {
    size_t bytes = 0;
    for (std::string_view t : ts) bytes += t.size();
    std::string text;
    text.reserve(bytes);
    std::vector<span> spans;
    spans.reserve(ts.size());
    for (std::string_view t : ts) {
      spans.push_back({text.size(), t.size()});
      text.append(t);
    }
    text_ = std::move(text);
    spans_ = std::move(spans);
  }

  std::string text_;
  std::vector<span> spans_;
};

}  // namespace kesh
