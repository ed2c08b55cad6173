#include "mirror/sentence.h"

namespace kesh::mirror {

namespace {
constexpr std::string_view kMirrorWebHost = "github.com";
}  // namespace

std::string Sentence(std::string_view reason) {
  if (reason == "public") return "the repository is public.";
  if (reason == "not-github") return "the repository is not on " + std::string(kMirrorWebHost) + ".";
  if (reason == "file-ignored") {
    return "the file .kesh/forge.toml no longer does anything; mirroring is a setting on the workspace now.";
  }
  if (reason == "not-signed-in") return "gh is not signed in.";
  if (reason == "workspaces-unreadable") {
    return "the workspaces file could not be read; mirroring is off everywhere until it can.";
  }
  return "";
}

}  // namespace kesh::mirror
