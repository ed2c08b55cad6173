#!/usr/bin/env python3
"""Writes unicode_tables.cpp from the Unicode Character Database.

Usage: gen_unicode_tables.py [UCD folder, default /usr/share/unicode] > unicode_tables.cpp
(Debian package unicode-data; the committed table is Unicode 15.0.0, the
version the stored texts were cased and folded by.)

Tables:
  printable ranges  IsPrint: categories L, M, N, P, S, plus U+0020
  letter ranges     IsLetter: category L
  digit ranges      IsDigit: category Nd
  case ranges       simple upper/lower mappings (UnicodeData fields 12, 13)
  case orbits       SimpleFold cycles, from CaseFolding.txt (C and S)
  decompositions    each code point's full compatibility decomposition (canonical
                    and compatibility mappings applied until none is left;
                    Hangul syllables are decomposed by rule, not listed)
  combining classes ranges of code points with a non-zero class
  compositions      primary composites: canonical pairs that are not in
                    Full_Composition_Exclusion (DerivedNormalizationProps.txt)
  format ranges     category Cf
  upper ranges      IsUpper: category Lu
  punct ranges      IsPunct: category P
  symbol ranges     IsSymbol: category S
"""
import sys

ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
MAX = 0x110000

cat = [""] * MAX
ccc = [0] * MAX
decomp = {}  # code point -> (compatibility?, [code points])
upper = [0] * MAX
lower = [0] * MAX
first = None
for line in open(f"{ucd}/UnicodeData.txt", encoding="utf-8"):
    f = line.rstrip("\n").split(";")
    cp = int(f[0], 16)
    name = f[1]
    if name.endswith(", First>"):
        first = cp
        continue
    if name.endswith(", Last>"):
        for c in range(first, cp + 1):
            cat[c] = f[2]
        first = None
        continue
    cat[cp] = f[2]
    ccc[cp] = int(f[3])
    if f[5]:
        parts = f[5].split()
        compat = parts[0].startswith("<")
        if compat:
            parts = parts[1:]
        decomp[cp] = (compat, [int(x, 16) for x in parts])
    if f[12]:
        upper[cp] = int(f[12], 16)
    if f[13]:
        lower[cp] = int(f[13], 16)

import re
version = "unknown version"
for line in open(f"{ucd}/ReadMe.txt", encoding="utf-8", errors="replace"):
    m = re.search(r"Version (\d+\.\d+\.\d+)", line)
    if m:
        version = "Unicode " + m.group(1)
        break

# --- printable ranges
def printable(c):
    return c == 0x20 or (cat[c][:1] in ("L", "M", "N", "P", "S"))

def runs(pred):
    ranges = []
    c = 0
    while c < MAX:
        if pred(c):
            lo = c
            while c + 1 < MAX and pred(c + 1):
                c += 1
            ranges.append((lo, c))
        c += 1
    straddle = [r for r in ranges if r[0] <= 0xFFFF < r[1]]
    assert not straddle, straddle
    return [r for r in ranges if r[1] <= 0xFFFF], [r for r in ranges if r[0] > 0xFFFF]

r16, r32 = runs(printable)
l16, l32 = runs(lambda c: cat[c][:1] == "L")
d16, d32 = runs(lambda c: cat[c] == "Nd")

# --- case ranges: {lo, hi, delta upper, delta lower}; UPPER_LOWER marks an
# alternating upper/lower run (even offsets upper case, odd lower case).
UL = MAX
def deltas(c):
    du = upper[c] - c if upper[c] else 0
    dl = lower[c] - c if lower[c] else 0
    return du, dl

case = []
c = 0
while c < MAX:
    du, dl = deltas(c)
    if du == 0 and dl == 0:
        c += 1
        continue
    lo = c
    if (du, dl) == (0, 1) and c + 1 < MAX and deltas(c + 1) == (-1, 0):
        # extend over whole pairs
        while (c + 2 < MAX and deltas(c + 2) == (0, 1) and deltas(c + 3) == (-1, 0)):
            c += 2
        hi = c + 1
        if hi > lo + 1:
            case.append((lo, hi, UL, UL))
            c = hi + 1
            continue
    while c + 1 < MAX and deltas(c + 1) == (du, dl):
        c += 1
    case.append((lo, c, du, dl))
    c += 1

def to_upper(c):
    return upper[c] or c
def to_lower(c):
    return lower[c] or c

# --- case orbits: each rune with the runes it folds with, in one cycle
# ordered by code point
fold = [0] * MAX
for line in open(f"{ucd}/CaseFolding.txt", encoding="utf-8"):
    line = line.split("#")[0].strip()
    if not line:
        continue
    f = [x.strip() for x in line.split(";")]
    if f[1] not in ("C", "S"):
        continue
    fold[int(f[0], 16)] = int(f[2], 16)

groups = {}
for i in range(MAX):
    if fold[i] == 0:
        continue
    orb = groups.get(fold[i])
    if orb is None:
        orb = [fold[i]]
    orb.append(i)
    groups[fold[i]] = orb
for i in range(MAX):
    f = fold[i] or i
    if f not in groups and ((upper[i] and upper[i] != i) or (lower[i] and lower[i] != i)):
        groups[i] = [i]
for k in list(groups):
    orb = groups[k]
    if len(orb) == 2 and upper[orb[0]] == orb[1] and lower[orb[1]] == orb[0]:
        del groups[k]
    elif len(orb) == 2 and upper[orb[1]] == orb[0] and lower[orb[0]] == orb[1]:
        del groups[k]
orbit = {}
for orb in groups.values():
    orb = sorted(orb)
    c = orb[-1]
    for d in orb:
        orbit[c] = d
        c = d
orbit_pairs = sorted(orbit.items())

# --- normalization
S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
S_COUNT = L_COUNT * V_COUNT * T_COUNT

def full_decomp(c):
    if c in decomp:
        return [x for d in decomp[c][1] for x in full_decomp(d)]
    return [c]

excluded = set()
for line in open(f"{ucd}/DerivedNormalizationProps.txt", encoding="utf-8"):
    line = line.split("#")[0].strip()
    if not line:
        continue
    f = [x.strip() for x in line.split(";")]
    if f[1] != "Full_Composition_Exclusion":
        continue
    lo, _, hi = f[0].partition("..")
    for c in range(int(lo, 16), int(hi or lo, 16) + 1):
        excluded.add(c)

decomp_rows = []  # (code point, pool offset, length)
pool = []
for c in sorted(decomp):
    d = full_decomp(c)
    decomp_rows.append((c, len(pool), len(d)))
    pool.extend(d)
assert len(pool) < 0x10000 and max(r[2] for r in decomp_rows) < 0x100

compose = sorted((d[0], d[1], c) for c, (compat, d) in decomp.items()
                 if not compat and len(d) == 2 and c not in excluded)
compose_map = {(a, b): c for a, b, c in compose}

ccc_ranges = []
c = 0
while c < MAX:
    if ccc[c] == 0:
        c += 1
        continue
    lo = c
    while c + 1 < MAX and ccc[c + 1] == ccc[lo]:
        c += 1
    ccc_ranges.append((lo, c, ccc[lo]))
    c += 1

f16, f32 = runs(lambda c: cat[c] == "Cf")
u16, u32 = runs(lambda c: cat[c] == "Lu")
p16, p32 = runs(lambda c: cat[c][:1] == "P")
s16, s32 = runs(lambda c: cat[c][:1] == "S")

out = sys.stdout
out.write("// Generated by gen_unicode_tables.py from the Unicode Character Database\n")
out.write(f"// ({version}). Do not edit.\n\n")
out.write('#include "base/internal/unicode_tables.h"\n\nnamespace kesh::internal {\n\n')

def emit(name, typ, rows, fmt):
    out.write(f"const {typ} {name}[] = {{\n")
    line = "   "
    for r in rows:
        item = " " + fmt(r) + ","
        if len(line) + len(item) > 98:
            out.write(line + "\n")
            line = "   "
        line += item
    out.write(line + "\n};\n")
    out.write(f"const size_t {name}Len = sizeof({name}) / sizeof({name}[0]);\n\n")

emit("kPrint16", "Range16", r16, lambda r: "{0x%04X, 0x%04X}" % r)
emit("kPrint32", "Range32", r32, lambda r: "{0x%05X, 0x%05X}" % r)
def case_fmt(r):
    lo, hi, du, dl = r
    if du == UL:
        return "{0x%04X, 0x%04X, kUpperLower, kUpperLower}" % (lo, hi)
    return "{0x%04X, 0x%04X, %d, %d}" % (lo, hi, du, dl)
emit("kLetter16", "Range16", l16, lambda r: "{0x%04X, 0x%04X}" % r)
emit("kLetter32", "Range32", l32, lambda r: "{0x%05X, 0x%05X}" % r)
emit("kDigit16", "Range16", d16, lambda r: "{0x%04X, 0x%04X}" % r)
emit("kDigit32", "Range32", d32, lambda r: "{0x%05X, 0x%05X}" % r)
emit("kCaseRanges", "CaseRange", case, case_fmt)
emit("kCaseOrbit", "FoldPair", orbit_pairs, lambda p: "{0x%04X, 0x%04X}" % p)
emit("kDecomp", "Decomposition", decomp_rows, lambda r: "{0x%04X, %d, %d}" % r)
emit("kDecompPool", "uint32_t", pool, lambda c: "0x%04X" % c)
emit("kCombiningClass", "CombiningRange", ccc_ranges, lambda r: "{0x%04X, 0x%04X, %d}" % r)
emit("kCompose", "Composition", compose, lambda r: "{0x%04X, 0x%04X, 0x%04X}" % r)
emit("kFormat16", "Range16", f16, lambda r: "{0x%04X, 0x%04X}" % r)
emit("kFormat32", "Range32", f32, lambda r: "{0x%05X, 0x%05X}" % r)
emit("kUpper16", "Range16", u16, lambda r: "{0x%04X, 0x%04X}" % r)
emit("kUpper32", "Range32", u32, lambda r: "{0x%05X, 0x%05X}" % r)
emit("kPunct16", "Range16", p16, lambda r: "{0x%04X, 0x%04X}" % r)
emit("kPunct32", "Range32", p32, lambda r: "{0x%05X, 0x%05X}" % r)
emit("kSymbol16", "Range16", s16, lambda r: "{0x%04X, 0x%04X}" % r)
emit("kSymbol32", "Range32", s32, lambda r: "{0x%05X, 0x%05X}" % r)
out.write("}  // namespace kesh::internal\n")

# Self-check of the range form against the raw mappings.
def look(c):
    lo, hi = 0, len(case)
    while lo < hi:
        m = (lo + hi) // 2
        r = case[m]
        if c < r[0]:
            hi = m
        elif c > r[1]:
            lo = m + 1
        else:
            if r[2] == UL:
                base = r[0] + ((c - r[0]) & ~1)
                return base, base + 1
            return c + r[2], c + r[3]
    return c, c
for c in range(MAX):
    assert look(c) == (to_upper(c), to_lower(c)), hex(c)

# Self-check of the normalization tables against NormalizationTest.txt (its
# NFKC column), when the file is there.
def ccc_of(c):
    return ccc[c]

def nfkc(cps):
    d = []
    for c in cps:
        if S_BASE <= c < S_BASE + S_COUNT:
            i = c - S_BASE
            d += [L_BASE + i // (V_COUNT * T_COUNT), V_BASE + (i % (V_COUNT * T_COUNT)) // T_COUNT]
            if i % T_COUNT:
                d.append(T_BASE + i % T_COUNT)
        else:
            d += full_decomp(c)
    i = 1
    while i < len(d):  # canonical ordering, stable
        if ccc_of(d[i]) and ccc_of(d[i - 1]) > ccc_of(d[i]):
            d[i - 1], d[i] = d[i], d[i - 1]
            i = max(i - 1, 1)
        else:
            i += 1
    out, starter, prev = [], -1, -1
    for c in d:
        cc = ccc_of(c)
        if starter >= 0 and not (prev != -1 and (prev == 0 or prev >= cc)):
            s = out[starter]
            comp = compose_map.get((s, c))
            if comp is None and L_BASE <= s < L_BASE + L_COUNT and V_BASE <= c < V_BASE + V_COUNT:
                comp = S_BASE + ((s - L_BASE) * V_COUNT + (c - V_BASE)) * T_COUNT
            if (comp is None and S_BASE <= s < S_BASE + S_COUNT and (s - S_BASE) % T_COUNT == 0
                    and T_BASE < c < T_BASE + T_COUNT):
                comp = s + (c - T_BASE)
            if comp is not None:
                out[starter] = comp
                continue
        if cc == 0:
            starter, prev = len(out), -1
        else:
            prev = cc
        out.append(c)
    return out

import bz2, os
test = f"{ucd}/NormalizationTest.txt.bz2"
if os.path.exists(test):
    for line in bz2.open(test, "rt", encoding="utf-8"):
        line = line.split("#")[0].strip()
        if not line or line.startswith("@"):
            continue
        cols = [[int(x, 16) for x in col.split()] for col in line.split(";")[:5]]
        for col in cols:
            assert nfkc(col) == cols[3], line
