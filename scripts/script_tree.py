"""Runs one of the checking scripts on a small source tree made in a temp folder."""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import subprocess
import sys
import tempfile


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run_on_tree(script, files, args=()):
    """Writes files ({path: text}) under a temp root, runs script on it (args before the root); (exit code, stdout)."""
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        p = subprocess.run([sys.executable, script, *args, root], capture_output=True, text=True)
        return p.returncode, p.stdout


_loaded = {}


def load(script):
    """The script as a module, loaded once a process."""
    if script not in _loaded:
        loader = importlib.machinery.SourceFileLoader(
            "script_" + os.path.basename(script).replace("-", "_"), script)
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(module)
        _loaded[script] = module
    return _loaded[script]


def run_in_process(script, files, args=()):
    """As run_on_tree, with the script's main(argv) called in this process: a
    self-test that runs a script a hundred times pays for starting Python once."""
    module = load(script)
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = module.main([*args, root])
        return code, out.getvalue()
