#pragma once
// Shell quoting of the paths the installer writes into command lines that a
// runtime hands to a shell, and the reverse for reading them back. Pure
// functions.

#include <string>
#include <string_view>

namespace kesh::integrate {

// The text unchanged when it is non-empty and made only of ASCII letters,
// digits and "_./@%+=:,-"; otherwise in single quotes, each inner single
// quote written '\'' (the empty text becomes '').
std::string ShellQuote(std::string_view s);

struct Unquoted {
  std::string text;
  bool absolute = false;  // non-empty and starting with "/"
};
// The inverse of ShellQuote for one word: a single-quoted word must close
// and may hold a quote only as '\''; a bare word may not hold blanks, quotes,
// "$", backquotes or backslashes. A word that breaks these rules gives an
// empty text (and absolute false).
Unquoted ShellUnquote(std::string_view s);

}  // namespace kesh::integrate
