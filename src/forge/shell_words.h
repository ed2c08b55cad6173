#pragma once
// Facts read from a shell command line an agent ran, without running it:
// its words, the --head and --repo of its `gh pr create`, the folder it ran
// in, whether it pushed HEAD to origin with upstream tracking, and the
// GitHub repository ids of an origin and of a --repo value. Pure functions,
// safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "wire/transcript.h"

namespace kesh::outputs {

struct ShellToken {
  std::string word;
  bool op = false;  // a shell operator, not a word
  friend bool operator==(const ShellToken&, const ShellToken&) = default;
};

// Words with quotes and escapes removed, and the operators "&&", "||",
// newline, "&", "(", ")", ";" and "|". Unclosed quotes run to the end.
std::vector<ShellToken> ShellTokens(std::string_view command);

struct CreateFlagValues {
  std::string head;
  std::string repo;
  friend bool operator==(const CreateFlagValues&, const CreateFlagValues&) = default;
};
// --head/-H and --repo/-R of the first `gh pr create`, looking through a
// script handed to bash, sh or zsh with -c or -lc; empty when absent.
CreateFlagValues CreateFlags(std::string_view command);

// The value of flag `long_flag` (also "long=value") or `short_flag` among
// words; the first hit wins; empty when none.
std::string FlagValue(const std::vector<std::string>& words, std::string_view long_flag,
                      std::string_view short_flag);

// The absolute folder a shell call's input names in "workdir", then "cwd",
// cleaned; a relative value joins an absolute base, else the next key is
// tried. Empty when neither gives one or input is no JSON object.
std::string ExplicitWorkdir(const json::Raw& input, std::string_view base);

// The folder a create command ran in: the call's explicit folder, else an
// absolute leading `cd <folder> &&`, else the event's folder, else
// session_cwd.
std::string CreateCwd(const wire::TxEvent& event, std::string_view command,
                      std::string_view session_cwd);

// True when the command runs `git push -u origin HEAD` (or --set-upstream)
// and changes folder nowhere after an optional leading `cd … &&`.
bool SupportedPushHEAD(std::string_view command);

// The repository id ("remote:github.com/<owner>/<name>") of a GitHub origin
// in ssh, ssh:// or https form; empty for other hosts.
std::string GitHubRemoteID(std::string_view remote);
// The repository id of a --repo value (an address, "owner/name" or
// "github.com/owner/name"); empty for other shapes.
std::string GitHubRepoFlagID(std::string_view value);

namespace internal {
// The folder of a leading `cd <folder> &&` (quotes kept) and the length of
// the match; not ok when the command does not begin so.
struct LeadingCd {
  std::string folder;
  size_t length = 0;
  bool ok = false;
};
LeadingCd MatchLeadingCd(std::string_view command);
}  // namespace internal

}  // namespace kesh::outputs
