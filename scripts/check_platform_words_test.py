#!/usr/bin/env python3
"""Runs check-platform-words on small source trees made in a temp folder."""

import os
import unittest

from script_tree import run_on_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-platform-words")

# Comments, includes, tests and test support may name the Mac; texts may
# not.
TREE = {
    "src/low/low.cpp": (
        '#include "low/Mac.h"\n'
        "// Written for this Mac first.\n"
        "/* the Finder would show it */\n"
        "char q = '\"';\n"
        'const char* kWords = "not found on this machine";\n'
        "int MacSize = 1'000;\n"
        'const char* kPage = "the next page of the transcript";\n'
        'const char* kScreening = "a guardrail, a trail, a screening";\n'
        "Passes HousekeepingPasses();\n"),
    "src/low/low_test.cpp": 'const char* kOld = "on this Mac";\n',
    "src/low/low_bench.cpp": 'const char* kOld = "on this Mac";\n',
    "src/low/testing/fixture.h": 'const char* kOld = "your teammates\' Macs";\n',
    "src/low/testdata/golden.h": 'const char* kOld = "installs a LaunchAgent";\n',
}


def run(extra, allow=None):
    files = {**TREE, **extra}
    if allow is not None:
        files["scripts/platform-words.allow"] = allow
    return run_on_tree(SCRIPT, files)


class CheckPlatformWords(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run({})
        self.assertEqual(code, 0, out)
        self.assertIn("no text names a macOS place or mechanism (0 allowed)", out)

    def test_planted_texts_fail(self):
        cases = [
            ("on this Mac", 'auto s = "Kesh could not find gh on this Mac.";\n',
             'src/high/x.cpp:1: names a Mac: "Kesh could not find gh on this Mac."'),
            ("split over lines", 'auto s = "found on this "\n    "Mac";\n',
             'src/high/x.cpp:1: names a Mac: "found on this Mac"'),
            ("a raw string", 'auto s = R"(kesh help\n  KESH_SOCKET (~/Library/Kesh/kesh.sock)\n)";\n',
             "src/high/x.cpp:1: names a ~/Library place"),
            ("a fmt text", 'fmt::format("it installs a {}", "LaunchAgent");\n',
             'src/high/x.cpp:1: names a LaunchAgent: "LaunchAgent"'),
            ("after a quote character", "char c = '\"'; auto s = \"run launchctl load\";\n",
             'src/high/x.cpp:1: names launchctl: "run launchctl load"'),
            ("after a comment", '// fine\nauto s = "with `brew install gh`";\n',
             "src/high/x.cpp:2: names Homebrew"),
            ("a header", '#pragma once\ninline constexpr char k[] = "open System Settings";\n',
             "src/high/x.h:2: names System Settings"),
            ("a Homebrew folder", 'auto d = {"/opt/homebrew/bin", "/usr/bin"};\n',
             'src/high/x.cpp:1: names a Homebrew place: "/opt/homebrew/bin"'),
            ("notarization", 'auto s = "builds can be notarized until then";\n',
             "src/high/x.cpp:1: names notarization"),
            ("a Developer ID", 'auto s = "no Developer ID Application identity";\n',
             "src/high/x.cpp:1: names a Developer ID"),
            ("the keychain", 'auto s = "could not ask the Keychain";\n',
             "src/high/x.cpp:1: names the keychain"),
            ("Xcode", 'auto s = "recreate it in Xcode";\n', "src/high/x.cpp:1: names Xcode"),
            ("a place in the app", 'auto s = "Open Kesh → Dashboard.";\n',
             "src/high/x.cpp:1: names a place in the desktop app"),
            ("a flag named for launchd", 'flags.Bool("launchd", false, "started at login");\n',
             'src/high/x.cpp:1: names launchd: "launchd"'),
            ("the Usage page", 'auto s = "every Claude percentage on the Usage page may be wrong";\n',
             "src/high/x.cpp:1: names a page of the desktop app"),
            ("the Team page", 'auto s = "Solo: the Team page shows the last board";\n',
             "src/high/x.cpp:1: names a page of the desktop app"),
            ("Housekeeping", 'auto s = "Change this later in Housekeeping.";\n',
             "src/high/x.cpp:1: names the desktop app's Housekeeping"),
            ("the title bar", 'auto s = "which team the app\'s title bar shows";\n',
             "src/high/x.cpp:1: names the desktop app's title bar"),
            # The patterns that match in any case are looked for in any case.
            ("the Title Bar", 'auto s = "the Title Bar shows the team";\n',
             "src/high/x.cpp:1: names the desktop app's title bar"),
            ("the KEYCHAIN", 'auto s = "KEYCHAIN LOCKED";\n',
             "src/high/x.cpp:1: names the keychain"),
            ("a Launch Agent", 'auto s = "installs a Launch Agent";\n',
             "src/high/x.cpp:1: names a LaunchAgent"),
            ("APPLE SILICON", 'auto s = "BUILT FOR APPLE SILICON";\n',
             "src/high/x.cpp:1: names Apple silicon"),
            # Each word a Linux terminal showed that belongs to another
            # platform or to the app, as the old texts said it.
            ("Kesh.app", 'auto s = "running outside Kesh.app — this daemon does not keep the rulebook";\n',
             "src/high/x.cpp:1: names the desktop app's macOS bundle"),
            ("the gauges", 'auto s = "Claude\'s limits are unknown — the gauges cannot be drawn";\n',
             "src/high/x.cpp:1: names the desktop app's gauges"),
            ("the app's rail", 'auto s = "DECLARED AGENTS · what the app\'s rail draws";\n',
             "src/high/x.cpp:1: names the desktop app's rail"),
            ("a pill", 'auto s = "every state carries its evidence — never a bare pill:";\n',
             "src/high/x.cpp:1: names the desktop app's pills"),
            ("on screen", 'auto s = "and says so on screen.";\n',
             "src/high/x.cpp:1: names a screen of the desktop app"),
            ("the owner's screen", 'auto s = "It waits on your owner\'s screen until they answer";\n',
             "src/high/x.cpp:1: names a screen of the desktop app"),
            ("a kesh:// link", 'fmt::format("Join in Kesh:\\n  kesh://join/{}\\n", code);\n',
             "src/high/x.cpp:1: names a link only the desktop app opens"),
            ("the Skeld App", 'out("  account has no Skeld App — install it there");\n',
             "src/high/x.cpp:1: names the team service's GitHub App by name"),
            ("owner-mac", 'auto s = "writing the owner-mac fixture to {}";\n',
             "src/high/x.cpp:1: names a fixture named for a Mac"),
            ("a macOS home", 'auto d = "/Users/owner/Library/Application Support/Kesh";\n',
             "src/high/x.cpp:1: names a"),
            ("--launchd", 'auto f = "--quiet --at-login --launchd";\n', "src/high/x.cpp:1: names launchd"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                path = "src/high/x.h" if name == "a header" else "src/high/x.cpp"
                code, out = run({path: text})
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)
                self.assertIn("1 problem(s)", out)

    def test_allow_list(self):
        planted = {"src/high/x.cpp": 'flags.Bool("launchd", false, "the login service");\n'}
        code, out = run(planted, "# why each stays\n"
                                 "src/high/x.cpp | launchd | a flag's name is interface\n")
        self.assertEqual(code, 0, out)
        self.assertIn("(1 allowed)", out)
        # Another file's text with the same words is not covered.
        code, out = run({**planted, "src/high/y.cpp": 'auto s = "launchd";\n'},
                        "src/high/x.cpp | launchd | a flag's name is interface\n")
        self.assertEqual(code, 1, out)
        self.assertIn("src/high/y.cpp:1: names launchd", out)
        # An entry needs its reason, and one that matches nothing is stale.
        code, out = run(planted, "src/high/x.cpp | launchd\n")
        self.assertEqual(code, 1, out)
        self.assertIn('an entry is "path | fragment | reason"', out)
        code, out = run({}, "src/high/x.cpp | launchd | a flag's name is interface\n")
        self.assertEqual(code, 1, out)
        self.assertIn("platform-words.allow:1: src/high/x.cpp | launchd matches no text any more",
                      out)


if __name__ == "__main__":
    unittest.main()
