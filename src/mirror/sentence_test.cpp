#include "mirror/sentence.h"

#include <gtest/gtest.h>

namespace kesh::mirror {
namespace {

TEST(MirrorSentence, EachReasonHasItsSentenceAndOthersNone) {
  struct Case {
    const char* reason;
    const char* sentence;
  } cases[] = {
      {"public", "the repository is public."},
      {"not-github", "the repository is not on github.com."},
      {"file-ignored",
       "the file .kesh/forge.toml no longer does anything; mirroring is a setting on the workspace now."},
      {"not-signed-in", "gh is not signed in."},
      {"workspaces-unreadable",
       "the workspaces file could not be read; mirroring is off everywhere until it can."},
      {"pending", ""},
      {"", ""},
      {"Public", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Sentence(c.reason), c.sentence) << c.reason;
}

}  // namespace
}  // namespace kesh::mirror
