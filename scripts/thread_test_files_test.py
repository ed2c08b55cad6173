#!/usr/bin/env python3
"""thread-test-files' reading of an strace -f trace: whose thread starts count."""

import importlib.machinery
import importlib.util
import os
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "thread-test-files")
loader = importlib.machinery.SourceFileLoader("thread_test_files", SCRIPT)
spec = importlib.util.spec_from_loader("thread_test_files", loader)
ttf = importlib.util.module_from_spec(spec)
loader.exec_module(ttf)

TEST = '100 execve("/work/b/src/x/kesh_x_test", ["kesh_x_test"], 0x7f /* 9 vars */) = 0\n'
THREAD = "clone3({flags=CLONE_VM|CLONE_FS|CLONE_THREAD|CLONE_SETTLS, child_tid=0x7f}"
FORK = "clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD, child_tidptr=0x7f)"

CASES = [
    ("no thread at all", TEST + "100 %s = 101\n" % FORK, False),
    ("a thread of the test binary", TEST + "100 %s => {parent_tid=[101]}, 88) = 101\n" % THREAD,
     True),
    ("a thread only in git", TEST + "100 %s = 101\n" % FORK +
     '101 execve("/usr/bin/git", ["git"], 0x7f /* 9 vars */) = 0\n'
     "101 %s => {parent_tid=[102]}, 88) = 102\n" % THREAD, False),
    ("a thread in a copy of kesh", TEST + "100 %s = 101\n" % FORK +
     '101 execve("/tmp/kesh-test-1/kesh", ["kesh"], 0x7f /* 9 vars */) = 0\n'
     "101 %s => {parent_tid=[102]}, 88) = 102\n" % THREAD, True),
    ("a thread of a forked test binary", TEST + "100 %s = 101\n" % FORK +
     "101 %s => {parent_tid=[102]}, 88) = 102\n" % THREAD, True),
    ("a start split by another thread's call", TEST +
     "100 %s <unfinished ...>\n" % THREAD + "100 <... clone3 resumed> => {parent_tid=[101]}, 88) = 101\n",
     True),
    ("strace's padded pid column", '7     execve("/usr/bin/git", ["git"], 0x7f) = 0\n'
     "7     %s => {parent_tid=[8]}, 88) = 8\n" % THREAD, False),
]


class Threaded(unittest.TestCase):
    def test_cases(self):
        for name, trace, want in CASES:
            with self.subTest(name):
                self.assertEqual(ttf.threaded(trace), want)


if __name__ == "__main__":
    unittest.main()
