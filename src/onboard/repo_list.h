#pragma once
// The repository question's list on a terminal: its text (also printed
// once, without cursor and add row, where nobody can be asked), the
// evidence words of a row, the line counting what is not listed, the
// add-by-path row, the key handling, and the raw-terminal loop that
// redraws the list in place. Single-threaded.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "onboard/candidate.h"

namespace kesh::onboard {

// The add-by-path row.
struct AddState {
  bool Editing = false;
  std::string Text;
  std::string Message;
  std::string Home;
  std::function<Result<std::string>(std::string_view typed)> Resolve;  // none: ResolveCheckout
  std::string Added;  // accepted by the last Submit; the loop takes it

  // Resolves Text; true when it was accepted.
  bool Submit();
};

enum class KeyResult { kMoved, kIgnored, kAdded, kConfirm, kQuit };

// The offered rows (Excluded empty), order kept.
std::vector<Candidate> Offered(const std::vector<Candidate>& all);

// What the install question's opening ticks mean.
inline constexpr std::string_view kTickedDeclared = "Ticked: repositories that already declare agents.";

// A cursor of -1 marks no row; add may be null. ticked is the sentence
// under the heading that says what a tick means.
std::vector<std::string> RenderList(const std::vector<Candidate>& all, const Ticks& ticks,
                                    int cursor, const AddState* add, std::string_view home,
                                    Time now, std::string_view ticked = kTickedDeclared);
// The sentence for ticks over the offered rows: once the question was
// answered a tick is where the system may write; before, the rows that
// declare agents, with the rows where the ticks part from that named.
std::string TickedSentence(const std::vector<Candidate>& offered, const Ticks& ticks, bool answered);
std::string Evidence(const Candidate& c, Time now);
std::string NotListed(const std::vector<Candidate>& all);

// One read's bytes; changes cursor, ticks and add in place. The add row is
// the cursor value rows.
KeyResult PromptKey(std::string_view key, int rows, int& cursor, Ticks& ticks, AddState* add);

struct ListState {
  std::vector<Candidate> all;
  std::vector<Candidate> rows;
  Ticks ticks;
  int cursor = 0;
};
// Ticks the row the path names, or appends a ticked row for it.
ListState AcceptAdded(ListState s, std::string_view path);

struct Answer {
  Ticks ticks;
  std::vector<Candidate> rows;
  bool answered = false;
};
// The list on the terminal of in, drawn to out, until the owner confirms or
// quits or the input ends.
Answer PromptRepos(const std::vector<Candidate>& all, const Ticks& ticks, std::string_view home,
                   Time now, int in, std::FILE* out);

}  // namespace kesh::onboard
