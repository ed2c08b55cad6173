#!/usr/bin/env python3
"""Runs check-thread-safety on a small tree: a field written without its
mutex, a function called without the mutex it requires, a lock let go
too early, locks taken against their stated order and a std::mutex member
each fail it; the same code with the locks held passes.

Usage: check_thread_safety_test.py CLANG"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check-thread-safety")
CLANG = None

HEAD = '''#include "base/sync/mutex.h"
struct Counter {
  kesh::Mutex mu_;
  int n_ KESH_GUARDED_BY(mu_) = 0;
  void AddLocked() KESH_REQUIRES(mu_) { ++n_; }
'''

GOOD = HEAD + '''  void Add() { kesh::MutexLock lock(mu_); ++n_; }
  void AddTwice() {
    kesh::MutexLock lock(mu_);
    AddLocked();
    AddLocked();
    lock.Unlock();
  }
};
'''

ORDERED = '''#include "base/sync/mutex.h"
struct Two {
  kesh::Mutex outer_ KESH_ACQUIRED_BEFORE(inner_);
  kesh::Mutex inner_;
  int n_ KESH_GUARDED_BY(inner_) = 0;
'''

BAD = {
    "unguarded write": HEAD + "  void Add() { ++n_; }\n};\n",
    "requirement unmet": HEAD + "  void Add() { AddLocked(); }\n};\n",
    "let go too early": HEAD + "  void Add() { kesh::MutexLock lock(mu_); lock.Unlock(); ++n_; }\n};\n",
    "locks out of order": ORDERED + "  void Add() { kesh::MutexLock i(inner_); kesh::MutexLock o(outer_); ++n_; }\n};\n",
}

# Each a mutex whose guarded fields the analysis would never check.
UNSEEN = {
    "member": "#include <mutex>\nstruct S {\n  std::mutex mu_;\n  int n_ = 0;\n};\n",
    "mutable shared": "#include <shared_mutex>\nstruct S {\n  mutable std::shared_mutex mu_{};\n};\n",
    "file-level": "#include <mutex>\nstatic std::mutex g_mu;\n",
}
# A reference or a template argument names a mutex declared elsewhere.
SEEN = "#include <mutex>\nvoid F(std::mutex& mu) { std::lock_guard<std::mutex> l(mu); }\n"


class CheckThreadSafety(unittest.TestCase):
    def run_on(self, body, header=None, beside=(), root=None, record=None, extra=None):
        if root is None:
            root = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, root)
        else:
            shutil.rmtree(os.path.join(root, "src"), ignore_errors=True)
        shutil.copytree(os.path.join(HERE, "..", "src", "base", "sync"),
                        os.path.join(root, "src", "base", "sync"))
        os.makedirs(os.path.join(root, "src", "engine"))
        with open(os.path.join(root, "src", "engine", "counter.cpp"), "w") as f:
            f.write(body)
        if header is not None:
            with open(os.path.join(root, "src", "engine", "counter.h"), "w") as f:
                f.write(header)
        for i, text in enumerate(beside):
            with open(os.path.join(root, "src", "engine", "beside%d.cpp" % i), "w") as f:
                f.write(text)
        for path, text in (extra or {}).items():
            full = os.path.join(root, "src", "engine", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        # A test file is not analysed.
        with open(os.path.join(root, "src", "engine", "counter_test.cpp"), "w") as f:
            f.write(BAD["unguarded write"])
        cmd = [sys.executable, SCRIPT, CLANG, root, "--component", "engine"]
        if record is not None:
            cmd += ["--pass", record]
        return subprocess.run(cmd, capture_output=True, text=True)

    def test_held_locks_pass(self):
        got = self.run_on(GOOD)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertIn("1 sources of engine pass", got.stdout)

    def test_each_fault_fails(self):
        for name, body in BAD.items():
            with self.subTest(name):
                got = self.run_on(body)
                self.assertEqual(got.returncode, 1, got.stdout)
                self.assertIn("src/engine/counter.cpp", got.stdout)
                self.assertIn("-Wthread-safety", got.stdout)

    def test_a_mutex_the_analysis_cannot_see_fails(self):
        # Each shape planted once in a source and once in a header of one
        # tree (one compile for all): each is named by its file and line.
        extra = {}
        for k, text in enumerate(UNSEEN.values()):
            text = text.replace("struct S", "struct S%d" % k)
            extra["unseen%d.cpp" % k] = text
            extra["unseen%d.h" % k] = text
        got = self.run_on(GOOD, extra=extra)
        self.assertEqual(got.returncode, 1, got.stdout)
        self.assertIn("%d standard mutexes" % (2 * len(UNSEEN)), got.stdout)
        for k, (name, text) in enumerate(UNSEEN.items()):
            line = 1 + text.split("mutex ")[0].count("\n")
            for ext in ("cpp", "h"):
                with self.subTest(name=name, where=ext):
                    self.assertIn("src/engine/unseen%d.%s:%d: a mutex the analysis cannot see" %
                                  (k, ext, line), got.stdout)

    def test_sources_analysed_together_are_reported_apart(self):
        # Analysed as one unit first: a fault is still named by its source,
        # and sources that cannot share a unit (one name defined in each)
        # pass on their own.
        clash = "namespace { int helper() { return 1; } }\nint Use%d() { return helper(); }\n"
        got = self.run_on(BAD["unguarded write"], beside=[clash % 0, clash % 1, GOOD.replace("Counter", "Other")])
        self.assertEqual(got.returncode, 1, got.stdout)
        self.assertIn("== src/engine/counter.cpp", got.stdout)
        self.assertNotIn("== src/engine/beside", got.stdout)
        self.assertIn("1 of 4 sources fail", got.stdout)
        got = self.run_on(GOOD, beside=[clash % 0, clash % 1])
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertIn("3 sources of engine pass", got.stdout)

    def test_sources_of_other_folders_that_cannot_share_a_unit_are_analysed_apart(self):
        # One component's folders go into one unit; two that each define a
        # file-local name cannot share it, and still pass apart, while a
        # fault beside them is named by its source.
        clash = "namespace { constexpr int kHelper = %d; }\nint Use%d() { return kHelper; }\n"
        got = self.run_on(GOOD, extra={"a/one.cpp": clash % (0, 0), "b/two.cpp": clash % (1, 1),
                                       "b/bad.cpp": BAD["unguarded write"].replace("Counter", "Bad")})
        self.assertEqual(got.returncode, 1, got.stdout)
        self.assertIn("== src/engine/b/bad.cpp", got.stdout)
        self.assertNotIn("== src/engine/a/", got.stdout)
        self.assertNotIn("== src/engine/b/two.cpp", got.stdout)
        self.assertIn("1 of 4 sources fail", got.stdout)

    def test_a_recorded_pass_holds_only_while_nothing_changes(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        record = os.path.join(tempfile.mkdtemp(), "pass")
        self.addCleanup(shutil.rmtree, os.path.dirname(record))
        first = self.run_on(GOOD, root=root, record=record)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assertIn("1 sources of engine pass", first.stdout)
        again = self.run_on(GOOD, root=root, record=record)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("unchanged since the pass recorded", again.stdout)
        # A fault planted since is analysed, and fails every time.
        for _ in range(2):
            planted = self.run_on(BAD["unguarded write"], root=root, record=record)
            self.assertEqual(planted.returncode, 1, planted.stdout)
            self.assertIn("-Wthread-safety", planted.stdout)
        fixed = self.run_on(GOOD, root=root, record=record)
        self.assertEqual(fixed.returncode, 0, fixed.stdout + fixed.stderr)

    def test_a_mutex_named_but_not_declared_passes(self):
        got = self.run_on(GOOD, header=SEEN)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CLANG = sys.argv.pop(1)
    unittest.main()
