/*
 * Reads a shell line without running it and reports how many `gh pr create` commands it holds and
 * whether their output comes through. AnalyzePRShellFlags first offers the line to
 * ScriptCreateIntent, which recognises a script written with cat and then run, and otherwise walks
 * the tokens made by Tokenize. Script bodies and `sh -c` strings go back into AnalyzePRShellFlags
 * with depth + 1, and the depth limit ends that recursion.
 */
#include "forge/pr_create_cmd.h"

#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "forge/shell_words.h"

namespace kesh::outputs {
namespace pr_create_internal {

// op tells a real separator from a quoted one: `;` gives an operator and `';'` a word.
struct Tok {
  std::string word;
  bool op = false;
};

struct Scan {
  std::vector<Tok> toks;
  bool saw_or = false;
};

// Splits a line the way the analysis needs it, skipping here-document
// bodies. Nothing when the line holds a shape the analysis refuses.
std::optional<Scan> Tokenize(std::string_view s) {
  Scan out;
  std::string cur;
  // Kept apart from cur being empty, so that `--body ""` still yields a word and the words after
  // it keep their positions.
  bool in_word = false;
  std::vector<std::string> heredocs;  // delimiters opened on the current line
  auto end_word = [&] {
    if (in_word) out.toks.push_back({std::move(cur), false});
    cur.clear();
    in_word = false;
  };
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    char c = s[i];
    if (c == '\n') {
      end_word();
      out.toks.push_back({";", true});
      size_t pos = i + 1;
      // Bodies follow in the order their delimiters were opened. Their text is not tokenized, so
      // `$(x)` inside a body does not refuse the line.
      for (const std::string& delim : heredocs) {
        for (;;) {
          if (pos >= n) return std::nullopt;
          size_t eol = s.find('\n', pos);
          size_t stop = eol == std::string_view::npos ? n : eol;
          std::string_view line = s.substr(pos, stop - pos);
          line = TrimLeft(line, "\t");
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          pos = stop == n ? n : stop + 1;
          // Compared before the end-of-input test, so a delimiter on the last line closes the body
          // even with no newline after it.
          if (line == delim) break;
          if (stop == n) return std::nullopt;
        }
      }
      heredocs.clear();
      i = pos;
      continue;
    }
    if (c == '#' && !in_word) {
      size_t eol = s.find('\n', i);
      if (eol == std::string_view::npos) {
        i = n;
        break;
      }
      // Stops on the newline, not past it, so the branch above still ends the command and skips
      // pending here-document bodies.
      i = eol;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
      ++i;
      continue;
    }
    if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      cur.append(s.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= n) return std::nullopt;
        char d = s[j];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\') {
          // The escaped character is taken as it stands, past the check for `$` and backquote, so
          // `\"` adds a quote and does not end the string.
          if (++j >= n) return std::nullopt;
          d = s[j];
        }
        cur.push_back(d);
      }
      in_word = true;
      i = j + 1;
      continue;
    }
    if (c == '$' || c == '`' || c == '{' || c == '}') return std::nullopt;
    if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      // A backslash before a newline joins the lines: nothing is added and an open word goes on.
      if (s[i + 1] != '\n') {
        cur.push_back(s[i + 1]);
        in_word = true;
      }
      i += 2;
      continue;
    }
    if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      end_word();
      // `&&` and `||` shrink to one token, as the walk needs just the command boundary. `||` is
      // also noted in saw_or, which makes returns_url false for the whole line.
      if ((c == '&' || c == '|') && i + 1 < n && s[i + 1] == c) {
        if (c == '|') out.saw_or = true;
        ++i;
      }
      out.toks.push_back({std::string(1, c), true});
      ++i;
      continue;
    }
    if (c == '<' && i + 1 < n && s[i + 1] == '<') {
      end_word();
      i += 2;
      if (i < n && s[i] == '-') ++i;
      while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i >= n) return std::nullopt;
      std::string delim;
      if (s[i] == '\'' || s[i] == '"') {
        size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        delim = s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        size_t j = i;
        while (j < n && s[j] != ' ' && s[j] != '\t' && s[j] != '\r' && s[j] != '\n' &&
               s[j] != ';') {
          ++j;
        }
        delim = s.substr(i, j - i);
        i = j;
      }
      if (delim.empty()) return std::nullopt;
      heredocs.push_back(std::move(delim));
      continue;
    }
    cur.push_back(c);
    in_word = true;
    ++i;
  }
  end_word();
  if (!heredocs.empty()) return std::nullopt;
  return out;
}

std::string_view BaseName(std::string_view w) {
  size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

const RE2& ScriptWritePattern() {
  // Group 1 is an absolute path of plain characters and group 2 the delimiter. The match ends
  // after the first newline, so the body starts right behind m[0].
  static const RE2 re(
      "^cat[ \t]+>[ \t]*(/[A-Za-z0-9_./-]+)[ \t]+<<"
      "['\"]?"
      "([A-Za-z_][A-Za-z_0-9]*)"
      "['\"]?"
      "[ \t]*\n");
  return re;
}

}  // namespace pr_create_internal

using pr_create_internal::BaseName;
using pr_create_internal::Tok;

ScriptIntent ScriptCreateIntent(std::string_view command, int depth) {
  if (depth > kMaxPRShellDepth) return {};
  re2::StringPiece input(command.data(), command.size());
  re2::StringPiece m[3];
  if (!pr_create_internal::ScriptWritePattern().Match(input, 0, input.size(), RE2::ANCHOR_START, m,
                                                      3)) {
    return {};
  }
  std::string_view path(m[1].data(), m[1].size());
  // The newlines on both sides make the delimiter match as a whole line. With EOF and the body `gh
  // pr create` it is found at 12, and the run command starts at 12 + 5 = 17.
  std::string end = "\n" + std::string(m[2].data(), m[2].size()) + "\n";
  std::string_view rest = command.substr(m[0].size());
  size_t at = rest.find(end);
  if (at == std::string_view::npos) return {};
  std::string_view body = rest.substr(0, at);
  std::vector<ShellToken> run = ShellTokens(rest.substr(at + end.size()));
  size_t k = 0;
  if (k < run.size() && !run[k].op && run[k].word == "nohup") ++k;
  if (k + 1 >= run.size() || run[k].op || run[k + 1].op) return {};
  if (run[k].word != "bash" && run[k].word != "sh") return {};
  if (run[k + 1].word != path) return {};
  PRShellAnalysis inner = AnalyzePRShellFlags(body, depth + 1);
  if (!inner.understood) return {};
  return {inner.count, inner.help};
}

PRShellAnalysis AnalyzePRShellFlags(std::string_view command, int depth) {
  constexpr PRShellAnalysis kRefused{};
  if (depth > kMaxPRShellDepth) return kRefused;
  // Tried first because Tokenize drops here-document bodies, and the script's creates are in one.
  // The output of such a script is reported as not returned.
  if (ScriptIntent script = ScriptCreateIntent(command, depth); script.count > 0) {
    return {script.count, true, false, script.help};
  }
  auto scan = pr_create_internal::Tokenize(command);
  if (!scan) return kRefused;
  const std::vector<Tok>& t = scan->toks;
  const size_t n = t.size();
  // `f()` is a word followed by adjacent parentheses and is refused, while `(gh pr create)` has
  // words between them and passes.
  for (size_t k = 1; k + 1 < n; ++k) {
    if (t[k].op && t[k].word == "(" && t[k + 1].op && t[k + 1].word == ")" && !t[k - 1].op) {
      return kRefused;
    }
  }
  auto is_word = [&](size_t k, std::string_view w) { return k < n && !t[k].op && t[k].word == w; };
  auto next_dash = [&](size_t k) { return k + 1 < n && HasPrefix(t[k + 1].word, "-"); };

  PRShellAnalysis a{0, true, !scan->saw_or, false};
  bool command_pos = true;
  for (size_t i = 0; i < n; ++i) {
    if (t[i].op) {
      command_pos = true;
      continue;
    }
    if (!command_pos) continue;
    const std::string& w = t[i].word;
    size_t eq = w.find('=');
    // Assignments and prefixes leave command_pos set, so in `GH_TOKEN=x env FOO=1 command gh pr
    // create` the word finally judged as the command is gh.
    if (eq != std::string::npos && eq > 0) continue;
    if (w == "env" || w == "command") {
      if (next_dash(i)) return kRefused;
      continue;
    }
    if (w == "then" || w == "do" || w == "!") continue;
    std::string_view base = BaseName(w);
    if (base == "if" || base == "for" || base == "case" || base == "eval" || base == "until" ||
        base == "while" || base == "function") {
      return kRefused;
    }
    const bool git_push = w == "git" && is_word(i + 1, "push");
    if (base == "sh" || base == "bash" || base == "zsh") {
      // Tokenize has already taken the quotes off, so the third word is the inner line itself.
      // `bash file` is refused, as the file's contents are not at hand.
      if (i + 2 >= n || t[i + 1].op || t[i + 2].op ||
          (t[i + 1].word != "-c" && t[i + 1].word != "-lc")) {
        return kRefused;
      }
      PRShellAnalysis inner = AnalyzePRShellFlags(t[i + 2].word, depth + 1);
      if (!inner.understood) return kRefused;
      a.count += inner.count;
      a.help = a.help || inner.help;
      a.returns_url = a.returns_url && inner.returns_url;
      i += 2;
    } else if (w == "gh") {
      if (next_dash(i)) return kRefused;
      if (is_word(i + 1, "pr") && is_word(i + 2, "create")) {
        ++a.count;
        for (size_t j = i + 3; j < n && !t[j].op; ++j) {
          const std::string& f = t[j].word;
          if (f == "--help" || f == "-h" || f == "--dry-run" || HasPrefix(f, "--dry-run=")) {
            a.help = true;
          }
        }
      } else {
        a.returns_url = false;
      }
    } else {
      // Before a create, cd, export, tee and git push leave returns_url alone, and other commands
      // reaching this branch clear it. After a create just tee leaves it, so `gh pr create | tee
      // f` keeps it and `gh pr create && cd /tmp` loses it.
      const bool keeps = w == "cd" || w == "export" || w == "tee" || git_push;
      if (!keeps) a.returns_url = false;
      if (a.count > 0 && (w == "cd" || w == "export" || git_push)) a.returns_url = false;
    }
    command_pos = false;
  }
  return a;
}

// A count of 0 can mean no create or a refused line; understood tells the two apart.
PRCreates ExecutablePRCreates(std::string_view command) {
  PRShellAnalysis a = AnalyzePRShellFlags(command, 0);
  return {a.count, a.understood};
}

bool PRCreateReturnsURL(std::string_view command) {
  PRShellAnalysis a = AnalyzePRShellFlags(command, 0);
  return a.understood && a.returns_url;
}

}  // namespace kesh::outputs
