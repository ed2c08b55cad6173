#!/usr/bin/env python3
"""Kesh's edit-reminders guard hook, which Codex runs before it edits a file.

This version of the rulebook has no rule to apply here: it reads the hook's
payload and lets the call go ahead, saying nothing. It always exits 0: a
hook that fails (status 2 above all) can block the call it guards.
"""
import sys


def main() -> int:
    try:
        sys.stdin.buffer.read()
    except Exception:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
