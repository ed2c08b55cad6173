/*
 * Reads shell command lines as text, without running or expanding anything, to learn what they say
 * about a pull request: the head and repository flags of "gh pr create", the folder it ran in, and
 * whether HEAD was pushed to origin. CreateFlags and SupportedPushHEAD work on the tokens of
 * ShellTokens, while a leading "cd" is matched by a pattern on the raw text. The last two
 * functions turn a git remote or a repository flag into a repository ID. What is not recognised
 * gives an empty result or false.
 */
#include "forge/shell_words.h"

#include <re2/re2.h>

#include "base/json_read.h"
#include "base/path.h"
#include "base/strings.h"
#include "forge/pr_address.h"

namespace kesh::outputs {
namespace shell_words_internal {

std::string_view LastPathElement(std::string_view w) {
  size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool IsShellName(std::string_view w) {
  std::string_view b = LastPathElement(w);
  return b == "bash" || b == "sh" || b == "zsh";
}

// Group 1 still carries its quotes, which CreateCwd trims. The "&&" is part of the match, so "cd
// x; ls" does not count as a leading cd.
const RE2& LeadingCdPattern() {
  static const RE2 re(R"re(^\s*cd\s+("[^"]+"|'[^']+'|\S+)\s*&&)re");
  return re;
}

// Nested shell scripts are followed at most this deep, so a crafted line
// cannot make the reader go on without end.
constexpr int kMaxShellDepth = 8;

}  // namespace shell_words_internal

using shell_words_internal::IsShellName;
using shell_words_internal::LastPathElement;

// Quoted and bare pieces that touch form one word: a"b c"d gives "ab cd". The started flag, not
// the length of cur, decides whether a word exists, so a pair of empty quotes still yields an
// empty word.
std::vector<ShellToken> ShellTokens(std::string_view s) {
  std::vector<ShellToken> out;
  std::string cur;
  bool started = false;
  auto end_word = [&] {
    if (started) out.push_back({std::move(cur), false});
    // The string may have been moved from, which leaves its content unspecified, so it is cleared
    // before reuse.
    cur.clear();
    started = false;
  };
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      // An unclosed quote runs to the end of the input.
      if (close == std::string_view::npos) close = n;
      cur.append(s.substr(i + 1, close - i - 1));
      started = true;
      i = close;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < n && s[j] != '"'; ++j) {
        // The escaped character is taken as it is, so an escaped quote does not end the word.
        if (s[j] == '\\' && j + 1 < n) ++j;
        cur.push_back(s[j]);
      }
      started = true;
      i = j;
    } else if (c == '\\' && i + 1 < n) {
      cur.push_back(s[++i]);
      started = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
    } else if ((c == '&' || c == '|') && i + 1 < n && s[i + 1] == c) {
      // Tested before the single operators, or "&&" would come out as two tokens.
      end_word();
      out.push_back({std::string(2, c), true});
      ++i;
    } else if (c == '\n' || c == '&' || c == '(' || c == ')' || c == ';' || c == '|') {
      // A line feed is an operator here, not a blank, so it ends a command as ";" does.
      end_word();
      out.push_back({std::string(1, c), true});
    } else {
      cur.push_back(c);
      started = true;
    }
  }
  end_word();
  return out;
}

// Reads "--head x", "-H x" and "--head=x"; the first one with a value wins. A flag that is the
// last word has no value and is passed over.
std::string FlagValue(const std::vector<std::string>& words, std::string_view long_flag,
                      std::string_view short_flag) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == long_flag || w == short_flag) {
      if (i + 1 < words.size()) return words[i + 1];
      continue;
    }
    if (w.size() > long_flag.size() && HasPrefix(w, long_flag) && w[long_flag.size()] == '=') {
      return w.substr(long_flag.size() + 1);
    }
  }
  return "";
}

// When a shell is called with "-c" or "-lc", its script replaces the text and the search starts
// again. For bash -lc "gh pr create -H x" the first pass unwraps the script and the second finds
// the flag.
CreateFlagValues CreateFlags(std::string_view command) {
  std::string script(command);
  for (int depth = 0; depth <= shell_words_internal::kMaxShellDepth; ++depth) {
    std::vector<ShellToken> toks = ShellTokens(script);
    bool nested = false;
    for (size_t i = 0; i + 2 < toks.size(); ++i) {
      if (!toks[i].op && IsShellName(toks[i].word) &&
          (toks[i + 1].word == "-c" || toks[i + 1].word == "-lc")) {
        script = toks[i + 2].word;
        nested = true;
        break;
      }
    }
    if (nested) continue;
    for (size_t i = 0; i + 2 < toks.size(); ++i) {
      if (toks[i].op || toks[i + 1].op || toks[i + 2].op) continue;
      if (LastPathElement(toks[i].word) != "gh" || toks[i + 1].word != "pr" ||
          toks[i + 2].word != "create") {
        continue;
      }
      std::vector<std::string> args;
      // Stops at the next operator, so flags of a following command are not taken for those of
      // "gh".
      for (size_t j = i + 3; j < toks.size() && !toks[j].op; ++j) args.push_back(toks[j].word);
      return {FlagValue(args, "--head", "-H"), FlagValue(args, "--repo", "-R")};
    }
    return {};
  }
  return {};
}

// "workdir" goes before "cwd". A relative folder counts only with an absolute base; otherwise the
// next key is tried.
std::string ExplicitWorkdir(const json::Raw& input, std::string_view base) {
  auto doc = json::Document::Parse(input.bytes);
  if (!doc || !doc->root().IsObject()) return "";
  json::Value root = doc->root();
  for (std::string_view key : {"workdir", "cwd"}) {
    auto v = root.Get(key).String();
    if (!v || v->empty()) continue;
    if (HasPrefix(*v, "/")) return path::Clean(*v);
    if (HasPrefix(base, "/")) return path::Join({base, *v});
  }
  return "";
}

namespace internal {
LeadingCd MatchLeadingCd(std::string_view command) {
  re2::StringPiece input(command.data(), command.size());
  re2::StringPiece m[2];
  if (!shell_words_internal::LeadingCdPattern().Match(input, 0, input.size(), RE2::ANCHOR_START,
                                                      m, 2)) {
    return {};
  }
  // The length covers the whole match including "&&", so a caller can cut the prefix off and keep
  // the command behind it.
  return {std::string(m[1].data(), m[1].size()), m[0].size(), true};
}
}  // namespace internal

// The sources are tried in order: the tool's own folder, an absolute leading cd, the event's
// folder, then the session's. The empty base means that only absolute tool folders count.
std::string CreateCwd(const wire::TxEvent& event, std::string_view command,
                      std::string_view session_cwd) {
  if (event.tool) {
    std::string dir = ExplicitWorkdir(event.tool->input, "");
    if (!dir.empty()) return dir;
  }
  if (auto cd = internal::MatchLeadingCd(command); cd.ok) {
    std::string_view folder = Trim(cd.folder, "\"'");
    if (HasPrefix(folder, "/")) return path::Clean(folder);
  }
  if (!event.working_directory.empty()) return event.working_directory;
  return std::string(session_cwd);
}

bool SupportedPushHEAD(std::string_view command) {
  if (auto cd = internal::MatchLeadingCd(command); cd.ok) command.remove_prefix(cd.length);
  std::vector<ShellToken> toks = ShellTokens(command);
  for (const ShellToken& t : toks) {
    // After the leading cd is cut off, any further change of folder makes the answer false, even
    // if a matching push follows.
    if (!t.op && (t.word == "cd" || t.word == "pushd" || t.word == "popd")) return false;
  }
  for (size_t i = 0; i + 4 < toks.size(); ++i) {
    if (!toks[i].op && toks[i].word == "git" && toks[i + 1].word == "push" &&
        (toks[i + 2].word == "-u" || toks[i + 2].word == "--set-upstream") &&
        toks[i + 3].word == "origin" && toks[i + 4].word == "HEAD") {
      return true;
    }
  }
  return false;
}

std::string GitHubRemoteID(std::string_view remote) {
  std::string r(TrimSpace(remote));
  const std::string host(GitHubHost);
  const std::string web = "https://" + host + "/";
  for (const std::string& prefix : {"git@" + host + ":", "ssh://git@" + host + "/"}) {
    if (HasPrefix(r, prefix)) {
      r = web + r.substr(prefix.size());
      break;
    }
  }
  // The slash goes first, so "repo.git/" loses both endings.
  r = std::string(TrimSuffix(TrimSuffix(r, "/"), ".git"));
  if (!HasPrefix(ToLower(r), web)) return "";
  // PRRepositoryID is given a pull request address, so a pull request path with the number 1 is
  // added.
  return PRRepositoryID(r + "/pull/1");
}

std::string GitHubRepoFlagID(std::string_view value) {
  if (HasPrefix(value, "https://")) return GitHubRemoteID(value);
  std::string_view rest = TrimPrefix(value, std::string(GitHubHost) + "/");
  std::vector<std::string> parts = Split(rest, "/");
  // After an optional host prefix exactly owner and name must remain; a value that starts with
  // another host has three parts and gives "".
  if (parts.size() != 2) return "";
  return PRRepositoryID("https://" + std::string(GitHubHost) + "/" + parts[0] + "/" + parts[1] +
                        "/pull/1");
}

}  // namespace kesh::outputs
