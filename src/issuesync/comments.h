#pragma once
// Comments the outbox writes on an issue, each at most once per outbox row:
// the row's send marker ends the comment, and a row tried before looks for
// it before writing again (outboxSend::commentOnce). Also the words of
// update and close comments, whose outputs become links a reader on GitHub
// can follow only when what they name was pushed. Pure apart from the git
// reads of outputLine; safe for concurrent use.

#include <string>
#include <string_view>

#include "base/context.h"

namespace kesh::issuesync {

// One output as a line for a reader of the issue: web addresses, pull
// request references and "#n" unchanged ("pull request " before a pull
// request's address); a pushed commit or a pushed file of the checkout as a
// link into the GitHub repository repoKey; anything else "`o` — kept on
// <this machine>, not shared". Git is asked only for a GitHub repository
// with a known checkout.
std::string outputLine(const Context& ctx, std::string_view repoKey, std::string_view checkout, std::string_view o);

// "https://github.com/<owner>/<name>", or empty for a repository not on
// GitHub.
std::string repositoryWebAddress(std::string_view repoKey);

}  // namespace kesh::issuesync
