#pragma once
// Helpers for the steady change keys of topics whose rows carry ages that
// grow by themselves: a key made from the steady form of a row moves only
// when something other than the clock changed. Pure functions, safe for
// concurrent use.
//
//   row.status.evidence = wire::SteadyEvidence(row.status.evidence);  // on a copy

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "wire/records.h"

namespace kesh::wire {

// A short age: under 60 s "%ds", under an hour "%dm", under 48 h "%dh",
// else "%dd" (each truncated to the whole unit).
std::string ShortSpan(Duration d);

// The detail with the first whole-word occurrence of age cut out: one that
// begins the detail or follows a blank or "(", and ends it or is followed by
// a blank, ";", "," or ")". The characters around it stay. The detail
// unchanged when there is none (or age is empty).
std::string BlankAge(std::string_view detail, std::string_view age);

// A copy of the evidence without what moves with the clock: when
// quiet_for_s is set, its ShortSpan is cut out of the detail and quiet_for_s
// is removed; a running tool call's for_s becomes 0.
Evidence SteadyEvidence(const Evidence& ev);

// A new list of the same length holding a copy of each element with `blank`
// (void (T&)) applied to it; the list given is left untouched, so a change
// key can blank the rows of a published topic.
//
//   items = Steadied(items, [](AgentInboxItem& i) { ... });  // on a copy
template <class T, class F>
std::vector<T> Steadied(const std::vector<T>& in, F&& blank) {
  std::vector<T> out;
  out.reserve(in.size());
  for (const T& e : in) {
    T& c = out.emplace_back(e);
    blank(c);
  }
  return out;
}

}  // namespace kesh::wire
