#!/usr/bin/env python3
"""Runs check-engine-families on small source trees made in a temp folder."""

import os
import unittest

from script_tree import run_on_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-engine-families")

# Words inside longer names, the standard library's limits, the catalog's
# test and files outside the engine pass.
TREE = {
    "src/engine/build.cpp": (
        "#include <limits>\n"
        "#include <climits>\n"
        '#include "issuesync/health_rows.h"\n'
        "auto n = std::numeric_limits<int>::max();\n"
        "for (S s : {S::kRuntimes, S::kSpend, S::kWatch}) {}\n"
        "// The rows the watchers read; its healthy runs.\n"),
    "src/engine/catalog_test.cpp": 'EXPECT_EQ(Names(), "health spend watch");\n',
    "src/topics/spend/spend.cpp": '#include "topics/health/health.h"  // health, limits\n',
}


def run(extra):
    return run_on_tree(SCRIPT, {**TREE, **extra})


class CheckEngineFamilies(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run({})
        self.assertEqual(code, 0, out)
        self.assertIn("no engine file names a topic family", out)

    def test_planted_files_fail(self):
        cases = [
            ("a word in a comment", "src/engine/x.h", "// The health card's line.\n",
             'src/engine/x.h:1: names the health family ("health")'),
            ("any letter case", "src/engine/x.cpp", 'AddStage("  Spend", 1);\n',
             'src/engine/x.cpp:1: names the spend family ("Spend")'),
            ("a namespace", "src/engine/testing/x.h", "runtimes::Usage u;\n",
             'src/engine/testing/x.h:1: names the runtimes family ("runtimes")'),
            ("a method", "src/engine/x.cpp", "\nauto r = log.limits().Retention;\n",
             'src/engine/x.cpp:2: names the limits family ("limits")'),
            ("a test", "src/engine/x_test.cpp", 'Mark({"watch"});\n',
             'src/engine/x_test.cpp:1: names the watch family ("watch")'),
            ("an include of a family", "src/engine/x.cpp", '#include "topics/agents/rows.h"\n',
             "src/engine/x.cpp:1: names a path under topics/"),
        ]
        for name, path, text, want in cases:
            with self.subTest(name):
                code, out = run({path: text})
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)
                self.assertIn("1 finding(s)", out)


if __name__ == "__main__":
    unittest.main()
