#pragma once
// `kesh reply`: a session answers its owner's question in its own words.

#include <cstdio>
#include <string>
#include <vector>

namespace kesh::cli {

int RunReply(const std::vector<std::string>& args);
void ReplyUsage(std::FILE* out);

}  // namespace kesh::cli
