#!/usr/bin/env python3
"""Runs check-thread-safety on a small tree: a field written without its
mutex, a function called without the mutex it requires and a lock let go
too early each fail it; the same code with the locks held passes.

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

BAD = {
    "unguarded write": HEAD + "  void Add() { ++n_; }\n};\n",
    "requirement unmet": HEAD + "  void Add() { AddLocked(); }\n};\n",
    "let go too early": HEAD + "  void Add() { kesh::MutexLock lock(mu_); lock.Unlock(); ++n_; }\n};\n",
}


class CheckThreadSafety(unittest.TestCase):
    def run_on(self, body):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        shutil.copytree(os.path.join(HERE, "..", "src", "base", "sync"),
                        os.path.join(root, "src", "base", "sync"))
        os.makedirs(os.path.join(root, "src", "engine"))
        with open(os.path.join(root, "src", "engine", "counter.cpp"), "w") as f:
            f.write(body)
        # A test file is not analysed.
        with open(os.path.join(root, "src", "engine", "counter_test.cpp"), "w") as f:
            f.write(BAD["unguarded write"])
        return subprocess.run([sys.executable, SCRIPT, CLANG, root, "--component", "engine"],
                              capture_output=True, text=True)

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


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CLANG = sys.argv.pop(1)
    unittest.main()
