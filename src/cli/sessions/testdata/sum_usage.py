#!/usr/bin/env python3
"""Sums the token usage of a Claude Code transcript tree straight from its JSONL files.

usage: sum_usage.py PROJECTS_ROOT WEEK_RESET_UNIX

Each assistant record with a message id and a real model counts once per file (Claude Code
writes one record per content block, all with the same usage), at the timestamp of the first
record of that id. "today" is the local calendar day of now (the TZ environment variable),
"week" is [reset - 168 h, reset). Prints {"today"|"week"|"all": {model: [input, output,
cache_read, cache_write]}} as JSON.
"""

import calendar
import json
import os
import sys
import time


def when(s):
    base = calendar.timegm(time.strptime(s[:19], '%Y-%m-%dT%H:%M:%S'))
    frac = s[19:].rstrip('Z')
    return base + (float(frac) if frac.startswith('.') else 0.0)


def main():
    root, reset = sys.argv[1], float(sys.argv[2])
    now = time.time()
    lt = time.localtime(now)
    day_from = time.mktime((lt.tm_year, lt.tm_mon, lt.tm_mday, 0, 0, 0, 0, 0, -1))
    day_to = time.mktime((lt.tm_year, lt.tm_mon, lt.tm_mday + 1, 0, 0, 0, 0, 0, -1))
    out = {'today': {}, 'week': {}, 'all': {}}

    def add(window, model, tok):
        row = out[window].setdefault(model, [0, 0, 0, 0])
        for i in range(4):
            row[i] += tok[i]

    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith('.jsonl'):
                continue
            seen = set()
            with open(os.path.join(dirpath, name), encoding='utf-8') as f:
                for line in f:
                    try:
                        r = json.loads(line)
                    except ValueError:
                        continue
                    if r.get('type') != 'assistant':
                        continue
                    m = r.get('message') or {}
                    mid, model, u = m.get('id'), m.get('model'), m.get('usage')
                    if not mid or not model or model == '<synthetic>' or not isinstance(u, dict):
                        continue
                    if mid in seen:
                        continue
                    seen.add(mid)
                    t = when(r['timestamp'])
                    tok = [u.get('input_tokens') or 0, u.get('output_tokens') or 0,
                           u.get('cache_read_input_tokens') or 0,
                           u.get('cache_creation_input_tokens') or 0]
                    add('all', model, tok)
                    if day_from <= t < day_to:
                        add('today', model, tok)
                    if reset - 168 * 3600 <= t < reset:
                        add('week', model, tok)
    json.dump(out, sys.stdout, sort_keys=True)


if __name__ == '__main__':
    main()
