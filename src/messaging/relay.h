#pragma once
// The text relayed into a session for the owner's question, and the frozen
// copies of files attached to it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wire/topics_runs.h"

namespace kesh::messaging {

inline constexpr int64_t kAttachmentLimit = int64_t{30} << 20;
inline constexpr Sentinel kErrNoCwd{"a relative path needs a working directory to resolve against",
                                    Code::kInvalidArgument};

std::string Body(std::string_view id, std::string_view owner, std::string_view agent,
                 std::string_view text, const std::vector<wire::MessageRef>& refs);

// The typed path made absolute and clean; it must name a regular file.
[[nodiscard]] Result<std::string> ResolveRef(std::string_view typed, std::string_view cwd);

struct Attachments {
  std::string Dir;    // the folder of frozen copies; empty: none
  int64_t Limit = 0;  // below 1: kAttachmentLimit

  // Copies one file (absolute path) into the message's folder.
  [[nodiscard]] Result<wire::MessageRef> Freeze(std::string_view message_id,
                                                std::string_view source) const;
  // Removes the message's folder of copies; failures are ignored.
  void Discard(std::string_view message_id) const;
  std::string MessageDir(std::string_view message_id) const;
};

Attachments NewAttachments(std::string_view state_dir);

std::string ByteSize(int64_t n);

}  // namespace kesh::messaging
