#!/usr/bin/env python3
"""Runs check-deps on small source trees made in a temp folder."""

import os
import unittest

from script_tree import run_on_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-deps")

# base <- low <- high; side links only base; high/testing is high's fixture
# library.
TREE = {
    "src/base/CMakeLists.txt": "kesh_component(base DEPS fmt::fmt)\n",
    "src/base/error.h": "#pragma once\n",
    "src/low/CMakeLists.txt": "kesh_component(low DEPS kesh_base)\n",
    "src/low/low.h": '#pragma once\n#include "base/error.h"\n',
    "src/side/CMakeLists.txt": "kesh_component(side DEPS kesh_base)\n",
    "src/side/side.h": "#pragma once\n",
    "src/high/CMakeLists.txt": (
        "set(HIGH_DEPS kesh_base kesh_low)\n"
        "kesh_component(high DEPS ${HIGH_DEPS})\n"
        "add_library(kesh_high_testing STATIC testing/fixture.cpp)\n"
        "target_link_libraries(kesh_high_testing PUBLIC kesh_high)\n"),
    "src/high/high.h": '#pragma once\n#include "low/low.h"\n',
    "src/high/testing/fixture.cpp": '#include "high/high.h"\n',
    "src/high/high_test.cpp": '#include "high/testing/fixture.h"\n#include "low/low.h"\n',
    "src/high/testing/fixture.h": "#pragma once\n",
}


def run(extra):
    return run_on_tree(SCRIPT, {**TREE, **extra})


class CheckDeps(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run({})
        self.assertEqual(code, 0, out)
        self.assertIn("no include points up", out)

    def test_faults(self):
        cases = [
            ("lower library includes a higher one",
             {"src/low/low.cpp": '#include "high/high.h"\n'},
             "low/low.cpp includes high/high.h (high), which is above it"),
            ("library includes a component it does not link",
             {"src/high/uses.cpp": '#include "side/side.h"\n'},
             "high/uses.cpp includes side/side.h (side), which it does not link"),
            ("library includes its own fixture library",
             {"src/high/high.cpp": '#include "high/testing/fixture.h"\n'},
             "high/high.cpp includes high/testing/fixture.h (high/testing), which is above it"),
            ("library includes its testing/ folder's support",
             {"src/low/testing/fake.h": "#pragma once\n",
              "src/low/low3.cpp": '#include "low/testing/fake.h"\n'},
             "low/low3.cpp includes low/testing/fake.h (low/testing), which is above it"),
            ("test-support header includes a component above",
             {"src/low/fake_thing.h": '#include "high/high.h"\n'},
             "low/fake_thing.h includes high/high.h (high), which is above it"),
            ("a link named only in a comment does not count",
             {"src/low/CMakeLists.txt": ("kesh_component(low DEPS kesh_base)\n"
                                         "# kesh_component(low DEPS kesh_base kesh_side)\n"),
              "src/low/low.cpp": '#include "side/side.h"\n'},
             "low/low.cpp includes side/side.h (side), which it does not link"),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                code, out = run(files)
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)

    def test_benchmark_faults(self):
        cases = [
            ("benchmark includes a component above its own",
             {"src/low/thing_bench.cpp": '#include "high/high.h"\n'},
             "low/thing_bench.cpp includes high/high.h (high), which is above it"),
            ("benchmark linking a component above makes a cycle",
             {"src/low/CMakeLists.txt": ("kesh_component(low DEPS kesh_base)\n"
                                         "target_link_libraries(kesh_low_thing_bench PRIVATE kesh_high)\n"),
              "src/low/thing_bench.cpp": '#include "low/low.h"\n'},
             "component cycle among high, low"),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                code, out = run(files)
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)

    def test_benchmark_may_use_its_fixtures(self):
        code, out = run({"src/high/thing_bench.cpp": '#include "high/testing/fixture.h"\n#include "low/low.h"\n'})
        self.assertEqual(code, 0, out)

    def test_test_faults(self):
        cases = [
            ("test includes a component above its own",
             {"src/low/low_test.cpp": '#include "high/high.h"\n'},
             "low/low_test.cpp includes high/high.h (high), which is above it"),
            ("test includes a component above that its binary links",
             {"src/low/CMakeLists.txt": ("kesh_component(low DEPS kesh_base)\n"
                                         "kesh_test_deps(low kesh_high)\n"),
              "src/low/low_test.cpp": '#include "high/high.h"\n'},
             "low/low_test.cpp includes high/high.h (high), which is above it"),
            ("test includes a testing/ folder its binary does not link",
             {"src/side/testing/fake.h": "#pragma once\n",
              "src/low/low_test.cpp": '#include "side/testing/fake.h"\n'},
             "low/low_test.cpp includes side/testing/fake.h (side/testing), which it does not link"),
            ("test includes a higher component's testing/ folder",
             {"src/low/low_test.cpp": '#include "high/testing/fixture.h"\n'},
             "low/low_test.cpp includes high/testing/fixture.h (high/testing), which is above it"),
            ("test includes a higher component's testing/ folder that its binary links",
             {"src/low/CMakeLists.txt": ("kesh_component(low DEPS kesh_base)\n"
                                         "kesh_test_deps(low kesh_high_testing)\n"),
              "src/low/low_test.cpp": '#include "high/testing/fixture.h"\n#include "low/low.h"\n'},
             "low/low_test.cpp includes high/testing/fixture.h (high/testing), which is above it"),
            ("test binary linking a component above makes a cycle",
             {"src/low/CMakeLists.txt": ("kesh_component(low DEPS kesh_base)\n"
                                         "kesh_test_deps(low kesh_high_testing)\n"),
              "src/low/low_test.cpp": '#include "low/low.h"\n'},
             "component cycle among high, low"),
            ("test binary linking a component above, with no include of it, makes a cycle",
             {"src/low/CMakeLists.txt": ("kesh_component(low DEPS kesh_base)\n"
                                         "kesh_test_deps(low kesh_high)\n"),
              "src/low/low_test.cpp": '#include "low/low.h"\n'},
             "component cycle among high, low"),
            ("test-support library includes a component it does not link",
             {"src/low/testing/fake.h": '#include "high/high.h"\n'},
             "low/testing/fake.h includes high/high.h (high), which is above it"),
            ("test-support library includes a component above that it links",
             {"src/low/CMakeLists.txt": ("kesh_component(low DEPS kesh_base)\n"
                                         "target_link_libraries(kesh_low_testing PUBLIC kesh_high)\n"),
              "src/low/testing/fake.h": "#pragma once\n",
              "src/low/testing/fake.cpp": '#include "high/high.h"\n'},
             "low/testing/fake.cpp includes high/high.h (high), which is above it"),
            ("test-support library linking a component above makes a cycle",
             {"src/low/CMakeLists.txt": ("kesh_component(low DEPS kesh_base)\n"
                                         "target_link_libraries(kesh_low_testing PUBLIC kesh_high)\n"),
              "src/low/testing/fake.h": "#pragma once\n"},
             "component cycle among high, low"),
            ("benchmark includes a higher component's testing/ folder",
             {"src/low/thing_bench.cpp": '#include "high/testing/fixture.h"\n'},
             "low/thing_bench.cpp includes high/testing/fixture.h (high/testing), which is above it"),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                code, out = run(files)
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)

    def test_tests_may_use_the_test_support_their_binary_links(self):
        # The shared fakes sit above base; a lower component's testing/
        # folder holds helpers a higher component's tests link by name.
        code, out = run({
            "src/testing/CMakeLists.txt": "kesh_component(testing DEPS kesh_base)\n",
            "src/testing/temp_dir.h": "#pragma once\n",
            "src/base/error_test.cpp": '#include "testing/temp_dir.h"\n#include "base/error.h"\n',
            "src/low/testing/fake.h": '#pragma once\n#include "low/low.h"\n#include "testing/temp_dir.h"\n',
            "src/high/CMakeLists.txt": (TREE["src/high/CMakeLists.txt"] + "kesh_test_deps(high kesh_low_testing)\n"
                                         "target_link_libraries(kesh_high_testing PUBLIC kesh_low_testing)\n"),
            "src/high/high_test.cpp": '#include "low/testing/fake.h"\n#include "high/testing/fixture.h"\n',
            "src/high/testing/fixture.cpp": '#include "high/high.h"\n#include "low/testing/fake.h"\n',
        })
        self.assertEqual(code, 0, out)

if __name__ == "__main__":
    unittest.main()
