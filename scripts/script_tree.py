"""Runs one of the checking scripts on a small source tree made in a temp folder."""

import os
import subprocess
import sys
import tempfile


def run_on_tree(script, files, args=()):
    """Writes files ({path: text}) under a temp root, runs script on it (args before the root); (exit code, stdout)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, script, *args, root], capture_output=True, text=True)
        return p.returncode, p.stdout
