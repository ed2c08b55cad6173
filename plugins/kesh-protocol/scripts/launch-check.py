#!/usr/bin/env python3
"""Kesh's launch-check hook, which Codex runs when a session starts.

It has nothing to check in this rulebook: it reads what Codex hands it and
says nothing, so the session starts as it would without it.
"""
import sys

sys.stdin.buffer.read()
