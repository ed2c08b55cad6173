#!/usr/bin/env python3
"""Runs hostile-env over small commands: what they leave in the sentinels."""

import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile-env")

# name, the command's shell text, its exit status, the words the check
# prints (None: it prints nothing of its own).
CASES = [
    ("a clean run passes its status on", "exit 0", 0, None),
    ("a failing run's status is kept", "exit 3", 3, None),
    ("folders made and removed in TMPDIR are fine",
     'd=$(mktemp -d); touch "$d/x"; rm -rf "$d"', 0, None),
    ("a write into the state folder fails the run",
     'echo x > "$XDG_STATE_HOME/kesh/log/daemon.log"', 1, "+ XDG_STATE_HOME kesh/log/daemon.log f 2"),
    ("a new file in HOME fails it", 'mkdir -p "$HOME/.config/kesh"', 1, "+ HOME .config d"),
    ("a runtime setting changed fails it", 'echo "{ }" > "$HOME/.claude/settings.json"', 1,
     "+ HOME .claude/settings.json f 4"),
    ("a folder left in TMPDIR fails it", 'mkdir "$TMPDIR/left"', 1, "+ TMPDIR left d"),
    ("a removed sentinel fails it", 'rm "$CODEX_HOME/config.toml"', 1,
     "- CODEX_HOME config.toml f"),
    ("a failing run that also wrote is a failure", 'touch "$XDG_CACHE_HOME/x"; exit 3', 1,
     "+ XDG_CACHE_HOME x f 0"),
]


class HostileEnv(unittest.TestCase):
    def test_cases(self):
        # The sentinels' modes follow the umask: a group-writable one must
        # compare as it was made.
        for mask in (0o022, 0o002):
            self.run_cases(mask)

    def run_cases(self, mask):
        with tempfile.TemporaryDirectory() as base:
            env = dict(os.environ, KESH_SENTINEL_BASE=base)
            for name, script, code, words in CASES:
                with self.subTest(name, umask=oct(mask)):
                    r = subprocess.run(["bash", SCRIPT, "sh", "-c", script], env=env,
                                       capture_output=True, text=True,
                                       preexec_fn=lambda: os.umask(mask))
                    self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                    if words is None:
                        self.assertNotIn("hostile-env:", r.stdout)
                    else:
                        self.assertIn("hostile-env: the command changed", r.stdout)
                        self.assertIn(words, r.stdout)
                    # The sentinels go with the run.
                    self.assertEqual(os.listdir(base), [])


if __name__ == "__main__":
    unittest.main()
