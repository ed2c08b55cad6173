#pragma once
// `kesh scratchpad show | set | unset <repository> …`: a repository's
// Scratchpad settings (the one setting, pr_headings), written into the
// registry by the verb itself, which then pokes the daemon; and the pin
// tool's handler, which carries the owner's "remember this for me" to the
// running daemon as one scratchpad request and never writes the registry.
// One verb run per process; the replaceable send is not safe to change
// while a call runs.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "selfreport/caller.h"
#include "wire/commands/board.h"

namespace kesh::cli {

inline constexpr size_t kMaxHeadings = 12;
inline constexpr size_t kMaxHeadingChars = 80;
inline constexpr Duration kScratchpadBound = 25 * kSecond;

// How a pin request travels; by default scratchpadRequest.
using ScratchpadSendFn =
    std::function<Result<wire::ScratchpadResult>(const std::string& socket, const wire::ScratchpadRequest& req)>;
ScratchpadSendFn& scratchpadSend();

int RunScratchpad(const std::vector<std::string>& args);
int scratchpadCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                      const config::Config& cfg, Time now);
// A typed repository's id, or an error whose text is one sentence.
[[nodiscard]] Result<std::string> scratchpadRepositoryArg(const std::string& typed);
// The headings of a typed pr_headings value, or the refusal's sentence.
[[nodiscard]] Result<std::vector<std::string>> splitHeadings(const std::string& value);

// The sentence for the agent, or an error whose text is that sentence. cwd
// is the tool server's working folder.
[[nodiscard]] Result<std::string> pinFromAgent(const std::string& words, const std::string& repository,
                                               const std::string& ends, const selfreport::RuntimeCaller& caller,
                                               const config::Config& cfg, Time now, const std::string& cwd);

[[nodiscard]] Result<wire::ScratchpadResult> scratchpadRequest(const std::string& socket,
                                                               const wire::ScratchpadRequest& req,
                                                               Duration bound = kScratchpadBound);

}  // namespace kesh::cli
