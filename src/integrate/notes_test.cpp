/*
 * One table of inputs runs through both WrapNote and FlatLine, so each case pins the wrapped and
 * the flat form of the same text.
 */
#include "integrate/notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::integrate {
namespace {

TEST(Notes, WrapAndFlatten) {
  // Exactly kNoteWidth bytes: it fits alone, and even a one-letter word after it must wrap.
  const std::string s74(74, 'a');
  // 91 bytes with no white space, more than one line can hold, so it must come out unbroken.
  const std::string path = "/" + std::string(90, 'p');
  struct Case {
    std::string in;
    std::string wrapped;
    std::string flat;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \n\t ", "", ""},
      {s74, s74, s74},
      {s74 + " x", s74 + "\n        x", s74 + " x"},
      {path, path, path},
      {"see " + path + " now", "see\n        " + path + "\n        now", "see " + path + " now"},
      {"  one\n two   three\n", "one two three", "one two three"},
      // A dash counts three bytes: 72 a's and " —" is 76 bytes.
      {std::string(72, 'a') + " —", std::string(72, 'a') + "\n        —",
       std::string(72, 'a') + " —"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WrapNote(c.in), c.wrapped);
    EXPECT_EQ(FlatLine(c.in), c.flat);
  }
}

}  // namespace
}  // namespace kesh::integrate
