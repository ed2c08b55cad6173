#!/usr/bin/env python3
"""Kesh's edit-reminders guard hook, which Codex runs before it edits a file.

This rulebook has no reminder to give yet: the hook reads its payload and lets
the edit go ahead, with nothing on its output and status 0, since a hook that
fails can block the call it guards.
"""
import sys

sys.stdin.buffer.read()
