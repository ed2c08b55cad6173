#!/usr/bin/env python3
"""Kesh's launch-check guard hook, which Codex runs when a Codex session starts.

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
