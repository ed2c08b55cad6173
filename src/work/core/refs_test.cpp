/*
 * Table-driven tests that pin down how references and file paths are read out of free text, how
 * web addresses are split, which paths are accepted and how a Ref is written as JSON. Expected
 * references are built with RefOf and compared whole, as ordered lists, so order and removal of
 * duplicates are checked along with the values. Most tests loop over a local table and name the
 * current input in a trace, so a failing row can be told from its neighbours.
 */
#include "work/core/refs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace kesh::work {
namespace {

// Sets only the three identifying fields. Source and the seen time keep their defaults, which the
// JSON test relies on when it expects no source and a year-1 seen_at.
Ref RefOf(std::string kind, std::string repo, std::string id) {
  Ref r;
  r.Kind = std::move(kind);
  r.Repo = std::move(repo);
  r.ID = std::move(id);
  return r;
}

TEST(Refs, TokensGiveTheirReferences) {
  struct Case {
    const char* text;
    std::vector<Ref> want;
  };
  // Ids stay text, so "#007." keeps its zeros. The row that starts with a/b/c#7 gathers near
  // misses that must all give nothing: too many slashes, an empty owner or name, a plain word
  // before the "#", a doubled "#", letters after the digits. In addresses a trailing slash is
  // tolerated but a further part such as /files is not, the kind word is case-sensitive, and the
  // merge request row keeps the port and only the two parts before "/-/".
  const Case cases[] = {
      {"see (#12), please", {RefOf("issue", "", "12")}},
      {"Owner/Repo#7", {RefOf("issue", "owner/repo", "7")}},
      {"#007.", {RefOf("issue", "", "007")}},
      {"a/b/c#7 /r#7 o/#7 fix#7 ##7 #7a # T-3#4 host.com/a/b#5", {}},
      {"https://github.com/Owner/Repo/pull/12/", {RefOf("pull_request", "github.com/owner/repo", "12")}},
      {"https://github.com/Owner/Repo/pull/12/files", {}},
      {"https://github.com/o/r/pull/x", {}},
      {"https://github.com/o/r/Pull/3", {}},
      {"<https://github.com/o/r/issues/4?x=1#c2>", {RefOf("issue", "github.com/o/r", "4")}},
      {"https://host:8443/group/sub/proj/-/merge_requests/5", {RefOf("pull_request", "host:8443/sub/proj", "5")}},
      {"https://github.com/o/r/pulls/09", {RefOf("pull_request", "github.com/o/r", "09")}},
      {"https://github.com/o/r/issue/6", {RefOf("issue", "github.com/o/r", "6")}},
      {"https://github.com//r/issues/6 https://github.com/r/issues/6", {}},
      // An address is judged as an address alone, never as its "#" part.
      {"https://github.com/o/r/commit/abc#7", {}},
      {"https://github.com/o/r/issues/8 #8", {RefOf("issue", "github.com/o/r", "8"), RefOf("issue", "", "8")}},
      {"#1 #1 o/r#1 O/R#1", {RefOf("issue", "", "1"), RefOf("issue", "o/r", "1")}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractRefs("", c.text, "", ""), c.want);
  }
}

TEST(Refs, FirstPlaceAcrossTheThreeTextsAndTheCallersRepository) {
  // The acceptance text adds only the bare #4: its #3 and o/r#4 were already seen in the title,
  // while #4 has an empty repo and so differs from o/r#4.
  EXPECT_EQ(ExtractRefs("", "fix #3 and o/r#4", "relates to #5", "closes #3\nand #4 and o/r#4"),
            (std::vector<Ref>{RefOf("issue", "", "3"), RefOf("issue", "o/r", "4"), RefOf("issue", "", "5"),
                              RefOf("issue", "", "4")}));
  // A bare number takes the caller's repository unchanged.
  EXPECT_EQ(ExtractRefs("Remote:X/Y", "#2", "", ""), (std::vector<Ref>{RefOf("issue", "Remote:X/Y", "2")}));
}

TEST(Refs, RefFromURLAndIssueFullName) {
  // The user part before "@" is dropped and the host lower-cased. The next two lines show that
  // both a scheme and a non-empty host are required.
  EXPECT_EQ(RefFromURL("https://me@GitHub.com/A/B/pull/3"), RefOf("pull_request", "github.com/a/b", "3"));
  EXPECT_EQ(RefFromURL("github.com/a/b/pull/3"), std::nullopt);
  EXPECT_EQ(RefFromURL("https:///a/b/pull/3"), std::nullopt);
  struct Case {
    const char* raw;
    const char* repo;
    const char* want;
  };
  // An address wins only when it names an issue or pull request, and then keeps its capitals. The
  // third row's address stops at the repository, so the answer comes from the id, trimmed and
  // lower-cased. A "git:" id has no owner/name and comes back whole.
  const Case cases[] = {
      {"https://github.com/Owner/Repo/issues/3", "remote:github.com/x/y", "Owner/Repo"},
      {"", "remote:GitHub.com/Acme/Shop", "acme/shop"},
      {"https://github.com/Owner/Repo", " remote:github.com/acme/shop ", "acme/shop"},
      {"", "git:/home/ann/src/app/.git", "git:/home/ann/src/app/.git"},
      {"", "acme/shop", "acme/shop"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(IssueFullName(c.raw, c.repo), c.want);
  }
}

TEST(Refs, PathsInText) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // One ":42" line suffix is cut, but ":10:4" leaves no path. A path needs a slash and an
  // extension: "ext123" passes, while "longext1" and the bare digit in rev.2 do not. A dot file
  // counts only with a further extension, so a/.x.md passes and a/.env does not.
  const Case cases[] = {
      {"see docs/guide.md:42, then", {"docs/guide.md"}},
      {"docs/notes.txt:10:4", {}},
      {"README.md docs/ a/.env notes/rev.2 a/b.longext1 pkg@1.2/x.go https://h.com/a/b.md", {}},
      {"./docs/a.md", {"./docs/a.md"}},
      {"(src/a.cpp) `src/b.h`, src/a.cpp", {"src/a.cpp", "src/b.h"}},
      // The full stop is cut only after the brackets were, so it shields them.
      {"(src/a.cpp).", {}},
      {"a/b.ext123 a/.x.md", {"a/b.ext123", "a/.x.md"}},
      {"../x.md /etc/x.conf ~/x.md C:\\x\\y.md", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractPaths(c.text), c.want);
  }
}

TEST(Refs, CheckRepoRelativeQuotesThePathAsGiven) {
  struct Case {
    const char* path;
    const char* want;  // "" when accepted
  };
  // ".." is resolved on the text alone before the path is judged. "a/../b" ends inside,
  // "x/../../y" ends one level above, and in "~/../x" the ".." cancels the "~", leaving plain x. A
  // "~" that survives at the start of a later part, as in docs/~tmp, is still refused. The message
  // quotes the path with escapes, hence the doubled backslashes.
  const Case cases[] = {
      {"a/../b", ""},
      {"~/../x", ""},
      {"docs/guide.md", ""},
      {"../x", "\"../x\" climbs out of the repository"},
      {"x/../../y", "\"x/../../y\" climbs out of the repository"},
      {"~/../../x", "\"~/../../x\" climbs out of the repository"},
      {"C:\\x", "\"C:\\\\x\" is an absolute path; only repo-relative paths leave this machine"},
      {"C:/x", "\"C:/x\" is an absolute path; only repo-relative paths leave this machine"},
      {"/etc/x", "\"/etc/x\" is an absolute path; only repo-relative paths leave this machine"},
      {"\\etc\\x", "\"\\\\etc\\\\x\" is an absolute path; only repo-relative paths leave this machine"},
      {"~/x", "\"~/x\" is under a home directory; only repo-relative paths leave this machine"},
      {"docs/~tmp", "\"docs/~tmp\" is under a home directory; only repo-relative paths leave this machine"},
      {"", "an empty path is not a path"},
      {" \t", "an empty path is not a path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Status s = CheckRepoRelative(c.path);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      // An assertion rather than an expectation: it leaves the test if the path was accepted, so
      // error() is not read from a success.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().code(), Code::kInvalidArgument);
      EXPECT_EQ(s.error().text(), c.want);
    }
  }
}

TEST(Refs, JSONLeavesOutEmptyRepoAndSourceButWritesSeenAt) {
  const Ref bare = RefOf("issue", "", "12");
  EXPECT_EQ(json::Encode(bare).value(), R"({"kind":"issue","id":"12","seen_at":"0001-01-01T00:00:00Z"})");
  Ref full = RefOf("pull_request", "github.com/o/r", "3");
  full.Source = "text";
  EXPECT_EQ(json::Encode(full).value(),
            R"({"kind":"pull_request","repo":"github.com/o/r","id":"3","source":"text","seen_at":"0001-01-01T00:00:00Z"})");
  // The round trip must bring back every field that equality looks at, including the source and
  // the zero time.
  auto back = json::Decode<Ref>(json::Encode(full).value());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace kesh::work
