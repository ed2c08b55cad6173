/*
 * Checks the repository helpers through tables of ids and the answers expected for them. Nearly
 * every check rests on one rule: an id is compared by its key, trimmed and in lower case, while
 * the spelling that was given may still be the one handed back. KeyView and KeyViews are also
 * tested for whose memory a key lies in, so those tests compare data pointers and not just text.
 * The later tests take names, typed words and fences from the same ids.
 */
#include "work/core/repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::work {
namespace {

TEST(Repository, KeysAndSameness) {
  // The key lowers the whole id, path included, so "A/b" and "a/b" are one repository.
  EXPECT_EQ(RepositoryKey(" Remote:GitHub.com/A/b\t"), "remote:github.com/a/b");
  // Beyond ASCII: white space and capitals of other scripts count too.
  EXPECT_EQ(RepositoryKey("\u00a0git:/Users/\u00c9mile/\u0394elta/.git\u3000"),
            "git:/users/\u00e9mile/\u03b4elta/.git");
  // A blank id has no sameness at all: two empty ids, or "  " and a tab, are not the same
  // repository although their keys are equal.
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"remote:github.com/a/b", "remote:github.com/a/b", true},
      {"Remote:GitHub.com/a/b ", "remote:github.com/a/b", true},
      {"git:/x/\u00c9/.git", "git:/x/\u00e9/.git", true},
      {"remote:github.com/a/b", "remote:github.com/a/c", false},
      {"", "", false},
      {"  ", "\t", false},
      {"", "remote:github.com/a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(SameRepository(c.a, c.b), c.same);
    // The swapped call holds the comparison to be symmetric, whichever side carries the capitals
    // or spaces.
    EXPECT_EQ(SameRepository(c.b, c.a), c.same);
  }
}


// An id that is its own key is borrowed, any other gets the key made for it:
// both read exactly as the made key. Capitals and spaces at every place of
// the eight-byte steps, the last bytes after them, and bytes beyond ASCII.
TEST(Repository, KeyViewReadsAsTheKey) {
  // 23 bytes of prefix and 37 of 'q' make 60, which is seven steps of eight and four bytes left
  // over.
  const std::string long_id = "remote:github.com/acme/" + std::string(37, 'q');
  std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"remote:github.com/acme/app", true},
      {long_id, true},
      {" remote:github.com/acme/app", false},
      {"remote:github.com/acme/app\n", false},
      {"remote:github.com/acme/\u00e9", false},
      {"remote:github.com/acme/@[`{", true},  // around 'A'..'Z' and 'a'..'z'
  };
  for (size_t at = 0; at < long_id.size(); ++at) {
    std::string capital = long_id;
    // A letter loses 32 to become its capital ('q' 113 gives 'Q' 81). The ':', '.' and '/' have no
    // capital, so 'Z' takes their place; either way each id holds exactly one capital, at position
    // at.
    capital[at] = static_cast<char>(capital[at] >= 'a' && capital[at] <= 'z' ? capital[at] - 32 : 'Z');
    cases.push_back({capital, false});
  }
  for (const auto& [id, own] : cases) {
    EXPECT_EQ(IsOwnRepositoryKey(id), own) << id;
    const KeyView key(id);
    EXPECT_EQ(key.view(), RepositoryKey(id)) << id;
    // Equal text cannot tell a borrowed key from a copied one, so the pointers are compared.
    EXPECT_EQ(key.view().data() == id.data(), own) << "borrowed only when the id is its own key: " << id;
  }
}

// The set holds each key once whatever spelling brought it, leaves blank
// ids out, answers for any spelling, and borrows the ids that are their own
// keys: a made key must stay readable after the id that made it is gone.
TEST(Repository, KeyViewsHoldEachKeyOnce) {
  // The set lends out views into these strings, so the vector must outlive it and must not change
  // while it is in use.
  const std::vector<std::string> ids = {"remote:github.com/acme/app", "  ",
                                        "Remote:GitHub.com/Acme/App", "git:/x/.git", ""};
  KeyViews keys;
  std::vector<std::string_view> added;
  {
    std::string capital = " remote:github.com/acme/Lib ";
    added.push_back(keys.Add(capital));
    // Assigning the same length reuses the buffer, so a key wrongly borrowed from capital would
    // now read as '#'.
    capital.assign(capital.size(), '#');  // the made key is the set's own
  }
  for (const std::string& id : ids) added.push_back(keys.Add(id));
  // One entry came from the block above, so added[i + 1] answers ids[i]. A blank id still gets an
  // answer, an empty view, though the set does not keep it.
  EXPECT_EQ(added, (std::vector<std::string_view>{"remote:github.com/acme/lib",
                                                  "remote:github.com/acme/app", "",
                                                  "remote:github.com/acme/app", "git:/x/.git", ""}));
  EXPECT_EQ(added[1].data(), ids[0].data()) << "an id that is its own key is borrowed";
  EXPECT_EQ(added[3].data(), ids[0].data()) << "a later spelling finds the held key";
  EXPECT_EQ(keys.Keys(), (std::set<std::string_view>{"git:/x/.git", "remote:github.com/acme/app",
                                                     "remote:github.com/acme/lib"}));
  for (std::string_view id : {"REMOTE:github.com/acme/lib", "git:/x/.git ", "remote:github.com/acme/app"}) {
    EXPECT_TRUE(keys.ContainsKeyOf(id)) << id;
  }
  // Both blanks were passed to Add before, so this also shows that they were not held.
  for (std::string_view id : {"", "  ", "remote:github.com/acme/other"}) {
    EXPECT_FALSE(keys.ContainsKeyOf(id)) << id;
  }
  EXPECT_TRUE(KeyViews().empty());
}

TEST(Repository, OriginAndNames) {
  // Prefix and outer spaces are gone from the origin; an id without one gives an empty string, not
  // the id itself.
  EXPECT_EQ(RepositoryOrigin(" remote:https://github.com/o/n.git "), "https://github.com/o/n.git");
  EXPECT_EQ(RepositoryOrigin("Remote:github.com/o/n"), "");
  EXPECT_EQ(RepositoryOrigin("git:/x/.git"), "");
  struct Case {
    const char* id;
    const char* short_name;
    const char* qualified;
  } cases[] = {
      {"remote:https://github.com/o/n.git", "n", "o/n"},
      {"remote:github.com/o/n.git/", "n", "o/n"},
      {"remote:git@github.com:o/n.git", "n", "git@github.com:o/n"},
      {"git:/Users/me/code/proj/.git", "proj", "code/proj"},
      {"git:/Users/me/code/proj", "proj", "code/proj"},
      {"remote:github.com/o/.git/n", "n", "o/n"},
      {"plainname", "plainname", "plainname"},
      {"remote:", "", ""},
      {"  ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto [s, q] = repositoryNames(c.id);
    EXPECT_EQ(s, c.short_name);
    EXPECT_EQ(q, c.qualified);
  }
}

TEST(Repository, DisplayIssueAndOwnerNames) {
  const std::string mine = "remote:github.com/me/kesh";
  const std::vector<std::string> alone = {mine, "remote:github.com/me/other"};
  const std::vector<std::string> fork = {mine, "remote:github.com/Upstream/KESH"};
  EXPECT_EQ(ShortRepositoryName(mine, alone), "kesh");
  EXPECT_EQ(ShortRepositoryName(" Remote:GitHub.com/me/kesh ", {mine}), "kesh");
  // The other repository's name differs only in case, which is enough of a clash to bring the
  // owner in. The repository's own entry in the list is no clash.
  EXPECT_EQ(ShortRepositoryName(mine, fork), "me/kesh");
  EXPECT_EQ(ShortRepositoryName("", fork), "");
  // With no name to show, the id itself comes back.
  EXPECT_EQ(ShortRepositoryName("remote:", fork), "remote:");

  // Only the ids with a plain github.com path shorten to owner and name for issues; the others
  // come back whole. The owner can still be read from the git@ form, but a local path or a lone
  // name has none.
  struct Case {
    const char* id;
    const char* issue;
    const char* owner;
  } cases[] = {
      {"remote:https://github.com/o/n.git", "o/n", "o"},
      {"remote:github.com/o/n", "o/n", "o"},
      {"remote:git@github.com:o/n.git", "remote:git@github.com:o/n.git", "git@github.com:o"},
      {"git:/Users/me/code/proj/.git", "git:/Users/me/code/proj/.git", ""},
      {"remote:solo", "remote:solo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IssueRepositoryName(c.id), c.issue);
    EXPECT_EQ(RepositoryOwner(c.id), c.owner);
  }
}

TEST(Repository, ResolvingTypedWords) {
  const std::vector<std::string> known = {
      "remote:github.com/alpha/tool",
      "remote:gitlab.com/beta/tool",
      "remote:github.com/gamma/site",
      "git:/home/me/scratch/.git",
  };
  // A known repository comes back in its stored spelling, an unknown prefixed id as typed. Bare
  // words match a known name or owner and name; two matches fill ambiguous and leave id empty.
  // Unknown words become an id only with a host in front, so "owner/name" gives nothing, and
  // neither does "scratch", the folder of a known local path.
  struct Case {
    const char* words;
    std::string id;
    std::vector<std::string> ambiguous;
  } cases[] = {
      {"  ", "", {}},
      {"REMOTE:github.com/gamma/site", "remote:github.com/gamma/site", {}},
      {"github.com/gamma/site", "remote:github.com/gamma/site", {}},
      {"Remote:example.org/x/y", "Remote:example.org/x/y", {}},
      {"git:/elsewhere/.git", "git:/elsewhere/.git", {}},
      {"tool", "", {"remote:github.com/alpha/tool", "remote:gitlab.com/beta/tool"}},
      {"beta/tool", "remote:gitlab.com/beta/tool", {}},
      {"Gamma/Site", "remote:github.com/gamma/site", {}},
      {"example.org/owner/name", "remote:example.org/owner/name", {}},
      {"owner/name", "", {}},
      {"scratch", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    Resolved r = ResolveRepository(c.words, known);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.ambiguous, c.ambiguous);
  }
  EXPECT_TRUE(looksLikeOrigin("/github.com/o/n/"));
  EXPECT_FALSE(looksLikeOrigin("o/n"));
  EXPECT_FALSE(looksLikeOrigin("https://github.com/o/n"));
}

TEST(Repository, Fences) {
  // The session's own repository comes first in its given spelling; blanks and ids whose key is
  // already in are skipped.
  const std::vector<std::string> fence =
      Fence("remote:github.com/Me/App", {"REMOTE:github.com/me/app", "", "remote:github.com/me/lib",
                                          "remote:github.com/me/lib "});
  EXPECT_EQ(fence, (std::vector<std::string>{"remote:github.com/Me/App", "remote:github.com/me/lib"}));
  // Without a repository of its own there is no fence, whatever else is listed.
  EXPECT_TRUE(Fence(" ", {"remote:github.com/me/lib"}).empty());

  const std::vector<std::string> none;
  struct Case {
    const char* what;
    const std::vector<std::string>* fence;
    const char* repo;
    bool in;
  } in_cases[] = {
      {"blank in empty", &none, " ", true},
      {"any in empty", &none, "remote:github.com/me/app", false},
      {"member", &fence, "remote:github.com/me/lib", true},
      {"stranger", &fence, "remote:github.com/them/x", false},
  };
  for (const Case& c : in_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InFence(*c.fence, c.repo), c.in);
  }
  // One match is enough: a blank entry matches the empty fence, as does an empty list, and a
  // single member matches a filled one.
  EXPECT_TRUE(BelongsInFence(none, {}));
  EXPECT_TRUE(BelongsInFence(none, {"remote:github.com/them/x", ""}));
  EXPECT_FALSE(BelongsInFence(none, {"remote:github.com/them/x"}));
  EXPECT_TRUE(BelongsInFence(fence, {"remote:github.com/them/x", "remote:github.com/ME/lib"}));
  EXPECT_FALSE(BelongsInFence(fence, {"remote:github.com/them/x"}));
}

}  // namespace
}  // namespace kesh::work
