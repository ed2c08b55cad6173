#!/usr/bin/env python3
"""defer-relocs: which input sections of a link map it defers, and, given a
built executable, that the start's list holds no relocation of the program's
own tables that the hook never reads or that are built on first use.

  defer_relocs_test.py [BINARY]
"""

import importlib.machinery
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "defer-relocs")
_loader = importlib.machinery.SourceFileLoader("defer_relocs", SCRIPT)
_spec = importlib.util.spec_from_loader("defer_relocs", _loader)
dr = importlib.util.module_from_spec(_spec)
_loader.exec_module(dr)

BINARY = None

# lld's map lines: VMA LMA Size Align, then the input section.
MAP = """\
             VMA              LMA     Size Align Out     In      Symbol
          201000           201000     3000  4096 .data.rel.ro
          201000           201000      100     8         /l/libcrypto.a(obj_dat.o):(.data.rel.ro)
          201100           201100       40     8                 nid_objs
          201200           201200      200     8         /l/libkesh_cli.a(verbs.cpp.o):(.data.rel.ro.kesh_deferred)
          201400           201400       80     8         /b/main.cpp.o:(.data.rel.ro.kesh_deferred)
          201480           201480        0     8         /b/empty.cpp.o:(.data.rel.ro.kesh_deferred)
          201500           201500      300     8         /l/libkesh_base.a(json.cpp.o):(.data.rel.ro)
          201800           201800       20     8         /l/libsqlite3.a(sqlite3.o):(.data.rel.ro.kesh_deferredx)
          201900           201900       50     8         /l/libre2.a(re2.o):(.data.rel.ro)
"""


class RangesOfMap(unittest.TestCase):
    def test_deferred_archives_and_the_own_section_wherever_it_is(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "kesh.map")
            with open(path, "w") as f:
                f.write(MAP)
            got = dr.ranges_of(path, {"libcrypto.a", "libsqlite3.a"})
        self.assertEqual(got, [
            (0x201000, 0x201100),  # a deferred archive's section
            (0x201200, 0x201400),  # the own section, in an archive member
            (0x201400, 0x201480),  # and in an object of its own
            # A section whose name only begins alike is its archive's.
            (0x201800, 0x201820),
        ])


def start_relocations(path):
    with open(path, "rb") as f:
        data = f.read()
    named, _ = dr.sections(data)
    relr = named[".relr.dyn"]
    words = struct.unpack_from("<%dQ" % (relr[5] // 8), data, relr[4])
    return dr.decode(words)


class TheBuiltStart(unittest.TestCase):
    def test_no_start_relocation_in_the_own_tables(self):
        if not BINARY:
            self.skipTest("no executable given")
        out = subprocess.run(["nm", "-S", "-C", "--defined-only", BINARY], capture_output=True, text=True,
                             check=True).stdout
        tables = []
        for line in out.splitlines():
            parts = line.split(" ", 3)
            if len(parts) < 4 or not parts[1].strip():
                continue
            name = parts[3]
            # The verb table, and the record tables of the JSON layer.
            if name.endswith("::kForms") and name.startswith("kesh::cli::") or \
                    name.startswith(("kesh::json::internal::kDecode", "kesh::json::internal::kMember",
                                     "kesh::json::internal::kInner")):
                tables.append((int(parts[0], 16), int(parts[0], 16) + int(parts[1], 16), name))
        self.assertTrue(any(t[2].endswith("::kForms") for t in tables), "no verb table in " + BINARY)
        hits = {}
        for a in start_relocations(BINARY):
            for lo, hi, name in tables:
                if lo <= a < hi:
                    short = name.split("<")[0]
                    hits[short] = hits.get(short, 0) + 1
        self.assertEqual(hits, {})


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BINARY = sys.argv.pop(1)
    unittest.main()
