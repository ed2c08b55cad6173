#!/usr/bin/env python3
"""Kesh's main-guard hook, which Codex runs before a shell command.

No command is refused by this rulebook yet, so it takes the payload and ends
with status 0 and no output: the command runs as if the hook were not there.
"""
import sys

sys.stdin.buffer.read()
