#!/usr/bin/env python3
"""Runs check-house on small source trees made in a temp folder."""

import os
import unittest

from script_tree import run_in_process, run_on_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-house")


def component(name, lines=0, deps=""):
    """A component folder with one source of the given number of lines."""
    body = "".join("int %s_v%d = %d;\n" % (name.replace("/", "_"), i, i) for i in range(lines))
    return {
        "src/%s/CMakeLists.txt" % name: "kesh_component(%s %s)\n" % (name.replace("/", "_"), deps),
        "src/%s/%s.cpp" % (name, name.split("/")[-1]): body,
    }


def members(n, prefix="F"):
    return "".join("  void %s%d();\n" % (prefix, i) for i in range(n))


# A tree within every limit: twenty components of 300 lines spread the
# program's lines so that no small one nears a tenth; a daemon whose feature
# list declares two families, one of them (work) named like a component.
BASE = {}
for i in range(20):
    BASE.update(component("pad%02d" % i, 300))
BASE.update(component("work", 20))
BASE.update(component("engine", 20))
BASE.update(component("server", 20))
BASE.update(component("daemon", 20))
BASE.update({
    "src/topics/CMakeLists.txt": "# one folder per family\n",
    "src/topics/work/CMakeLists.txt": "kesh_component(topics_work)\n",
    "src/topics/work/work.h": (
        "#pragma once\nnamespace kesh::topics::work {\n"
        "struct WorkLanes { int n; };\nengine::Feature Declare();\n}\n"),
    "src/topics/work/work.cpp": (
        '#include "topics/work/work.h"\n'
        "engine::Feature Declare() {\n"
        '  f.units = {{.topics = {"work", "runs"}}};\n}\n'),
    "src/topics/scratchpad/CMakeLists.txt": "kesh_component(topics_scratchpad)\n",
    "src/topics/scratchpad/board.h": (
        "#pragma once\nnamespace kesh::topics::scratchpad {\n"
        "class ScratchpadWait { int n; };\nvoid Declare();\n"
        "inline constexpr int kScratchpadBudget = 2;\n}\n"),
    "src/topics/scratchpad/board.cpp": 'f.units = {{.topics = {"scratchpad"}}};\n',
    "src/daemon/features.cpp": (
        '#include "topics/work/work.h"\n#include "topics/scratchpad/board.h"\n'
        "void Features() {\n"
        "  f.push_back(topics::work::Declare());\n"
        "  f.push_back(topics::scratchpad::Declare());\n}\n"),
    # The component work, its store and its literal name are not the family.
    "src/engine/stores.cpp": (
        '#include "work/store.h"\n'
        "work::Store* s = nullptr;\n"
        'const char* kStore = "work";\n'
        "int WorkRooms();\n"
        "// the scratchpad topic and topics::scratchpad are explained here\n"
        "void Shared();\n"),
    "src/engine/constants.h": "#pragma once\ninline constexpr int kScratchpadBudget = 3;\n",
})


def run(extra, drop=(), args=(), runner=run_in_process):
    """The check's exit code and output on BASE with extra and without drop; in
    this process unless runner says otherwise."""
    tree = {**BASE, **extra}
    for d in drop:
        tree.pop(d)
    return runner(SCRIPT, tree, args)


class CheckHouse(unittest.TestCase):
    def test_tree_within_the_limits_passes(self):
        code, out = run({})
        self.assertEqual(code, 0, out)
        self.assertIn("within the house's limits", out)
        # The script itself, as the suite runs it, says the same.
        self.assertEqual(run({}, runner=run_on_tree), (code, out))

    def test_folder_sizes(self):
        sixty = {"src/pad00/f%02d.h" % i: "#pragma once\n" for i in range(59)}  # with pad00.cpp: 60
        cases = [
            ("sixty sources pass", sixty, None),
            ("a 61st source fails", {**sixty, "src/pad00/f59.cpp": "\n"},
             "check-house: folders: src/pad00: 61 sources in one folder (over 60)"),
            ("tests and benches are not counted",
             {**sixty, "src/pad00/a_test.cpp": "\n", "src/pad00/a_bench.cpp": "\n"}, None),
            ("testdata/ and testing/ are not counted",
             {**sixty, "src/pad00/testdata/x.h": "\n", "src/pad00/testing/fake.h": "\n"}, None),
            ("other files are not sources", {**sixty, "src/pad00/notes.txt": "\n"}, None),
            ("a subfolder is a folder of its own",
             {**sixty, **{"src/pad00/sub/g%02d.cpp" % i: "\n" for i in range(61)}},
             "check-house: folders: src/pad00/sub: 61 sources in one folder (over 60)"),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                code, out = run(extra)
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
                    self.assertIn("1 folders", out)

    def test_component_shares(self):
        # 20*300 + 4*20 + the families' lines: about 6,100 lines; 700 more in
        # one component is over a tenth, and a nested component with its own
        # CMakeLists.txt is not its parent's.
        big = "".join("int big%d;\n" % i for i in range(700))
        cases = [
            ("a component over a tenth fails", {"src/pad01/more.cpp": big},
             r"check-house: components: src/pad01: 1000 of the program's"),
            ("its subfolder without a CMakeLists.txt is its own", {"src/pad01/part/more.cpp": big},
             r"check-house: components: src/pad01: 1000 of the program's"),
            ("a nested component is not its parent's",
             {**component("pad01/inner"), "src/pad01/inner/more.cpp": big},
             r"check-house: components: src/pad01/inner: 700 of the program's"),
            ("a plain add_library is a component too",
             {"src/kesh/CMakeLists.txt": "add_library(kesh_cli STATIC ${srcs})\n", "src/kesh/main.cpp": big},
             r"check-house: components: src/kesh: 700 of the program's"),
            ("a folder under no component counts as one",
             {"src/loose/deep/more.cpp": big},
             r"check-house: components: src/loose (no component: counted as one): 700 of the program's"),
            ("a source straight under src counts as one",
             {"src/more.cpp": big},
             r"check-house: components: src (no component: counted as one): 700 of the program's"),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                code, out = run(extra)
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)
        with self.subTest("tests, benches and test support are not the program's lines"):
            code, out = run({"src/pad01/more_test.cpp": big, "src/pad01/more_bench.cpp": big,
                             "src/pad01/testing/fake.h": big, "src/testing/fake.cpp": big})
            self.assertEqual(code, 0, out)

    def test_class_sizes(self):
        cases = [
            ("a hundred members pass", "class Big {\n%s};\n" % members(100), None),
            ("a class of 101 members fails", "class Big {\n%s};\n" % members(101),
             "src/pad02/big.h:3: class kesh::pad::Big has 101 member functions (over 100)"),
            ("a struct counts too", "struct Big {\n%s};\n" % members(101),
             "src/pad02/big.h:3: class kesh::pad::Big has 101 member functions"),
            ("inherited members count",
             "class Base {\n public:\n  Base();\n  ~Base();\n%s};\n"
             "class Big final : public Base {\n%s};\n" % (members(50, "B"), members(51)),
             "class kesh::pad::Big has 101 member functions (51 its own, 50 inherited)"),
            ("up the chain and across namespaces",
             "namespace inner {\nclass Root {\n%s};\n}\nclass Mid : public inner::Root {\n%s};\n"
             "class Big : private Mid {\n%s};\n" % (members(40, "R"), members(40, "M"), members(21)),
             "class kesh::pad::Big has 101 member functions (21 its own, 80 inherited)"),
            ("an override counts once",
             "class Base {\n%s  virtual int G(int a) const = 0;\n};\n"
             "class Big : public Base {\n%s  int G(int b) const override;\n};\n"
             % (members(49, "B"), members(50)), None),
            ("a base's constructors are not reachable",
             "class Base {\n public:\n  Base();\n  Base(int);\n  ~Base();\n};\n"
             "class Big : public Base {\n%s};\n" % members(99), None),
            ("nested types, friends and data members are not members",
             "class Big {\n%s  struct Row {\n%s  };\n  friend bool operator==(const Big&, const Big&);\n"
             "  std::function<void(int)> on_;\n  int n_ = Count(3);\n  std::mutex mu_;\n};\n"
             % (members(100), members(5, "N")), None),
            ("a nested class defined outside its class is named so",
             "class Big {\n  class Part;\n%s};\nclass Big::Part {\n%s};\n" % (members(60), members(101)),
             "class kesh::pad::Big::Part has 101 member functions"),
            ("decltype(auto) is no member's name",
             "class Big {\n%s};\n" % "".join(
                 "  template <class F>\n  decltype(auto) With%d(F&& f) { return f(); }\n" % i
                 for i in range(101)),
             "class kesh::pad::Big has 101 member functions"),
            ("a base outside the tree adds nothing",
             "class Big : public std::enable_shared_from_this<Big> {\n%s};\n" % members(100), None),
            ("members a macro makes count",
             "#define KESH_PAIR(n) \\\n  int Get##n() const; \\\n  void Set##n(int v);\n"
             "class Big {\n%s};\n" % "".join("  KESH_PAIR(F%d)\n" % i for i in range(60)),
             "src/pad02/big.h:6: class kesh::pad::Big has 120 member functions (over 100)"),
            ("a macro through another, defined in another file",
             "#include \"pad03/m.h\"\nclass Big {\n%s  KESH_MANY\n};\n" % members(91),
             "class kesh::pad::Big has 101 member functions"),
            ("a macro that makes no member adds nothing",
             "#define KESH_CHECK(x) static_assert(x)\nclass Big {\n%s  KESH_CHECK(true);\n"
             "  int n_ = KESH_COUNT(3);\n};\n" % members(100), None),
        ]
        macros = {"src/pad03/m.h": "#pragma once\n#define KESH_ONE(n) void One##n();\n"
                  "#define KESH_MANY KESH_ONE(A) KESH_ONE(B) KESH_ONE(C) KESH_ONE(D) KESH_ONE(E) \\\n"
                  "  KESH_ONE(F) KESH_ONE(G) KESH_ONE(H) KESH_ONE(I) KESH_ONE(J)\n"
                  "#define KESH_COUNT(x) Count(x)\n"}
        for name, body, want in cases:
            with self.subTest(name):
                code, out = run({**macros,
                                 "src/pad02/big.h": "#pragma once\nnamespace kesh::pad {\n" + body + "}\n"})
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
        with self.subTest("tests are not read"):
            code, out = run({"src/pad02/big_test.cpp": "class Big {\n%s};\n" % members(101)})
            self.assertEqual(code, 0, out)

    def test_friend_views(self):
        view = "class View {\n public:\n  explicit View(Big& b);\n%s private:\n  Big& b_;\n};\n"
        cases = [
            ("a class of 60 handing out a view of 60 fails",
             "class Big {\n%s  friend class View;\n};\n" % members(60) + view % members(59, "V"),
             "src/pad02/big.h:3: class kesh::pad::Big has 120 member functions with the 1 classes it "
             "befriends (60 its own, 60 its friends') (over 100)"),
            ("every friend counts, declared anywhere in the tree",
             "class Big {\n%s  friend class View;\n  friend struct other::Part;\n};\n" % members(40)
             + view % members(29, "V"),
             "has 110 member functions with the 2 classes it befriends (40 its own, 70 its friends')"),
            ("together within the limit pass",
             "class Big {\n%s  friend class View;\n};\n" % members(50) + view % members(49, "V"), None),
            ("friend functions and classes outside the tree add nothing",
             "class Big {\n%s  friend class std::hash<Big>;\n  friend bool operator==(const Big&, const Big&);\n"
             "  friend void Swap(Big& a, Big& b);\n};\n" % members(100), None),
        ]
        part = {"src/pad03/part.h": "#pragma once\nnamespace kesh::pad::other {\nstruct Part {\n%s};\n}\n"
                % members(40, "P")}
        for name, body, want in cases:
            with self.subTest(name):
                code, out = run({**part, "src/pad02/big.h": "#pragma once\nnamespace kesh::pad {\n" + body + "}\n"},
                                args=("--only", "friends"))
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
        with self.subTest("the suite's run checks it"):
            planted = {"src/pad02/big.h": "namespace kesh::pad {\nclass Big {\n%s  friend class View;\n};\n"
                       % members(60) + view % members(59, "V") + "}\n"}
            code, out = run(planted)
            self.assertEqual(code, 1, out)
            self.assertIn("1 finding(s): 0 folders, 0 components, 0 classes, 0 families, 0 family-verbs, 0 family-words, 1 friends", out)

    def test_parts_handed_out(self):
        part = "struct Part {\n%s};\n"
        cases = [
            ("a class of 60 handing out a part of 41 by reference fails",
             part % members(41, "P") + "class Big {\n public:\n%s  Part& Inner() { return part_; }\n"
             " private:\n  Part part_;\n};\n" % members(59),
             "src/pad02/big.h:46: class kesh::pad::Big has 101 member functions with the 1 parts it hands "
             "out by reference (60 its own, 41 its parts': Part) (over 100)"),
            ("through a pointer, const, annotated, and the part's own parts",
             part % members(30, "P") + "class Mid {\n public:\n%s  Part& Deep() { return *deep_; }\n"
             " private:\n  Part* deep_;\n};\n" % members(19)
             + "class Big {\n public:\n%s  const Mid& M() const KESH_RETURN_CAPABILITY(mu_) { return *mid_; }\n"
             "  std::unique_ptr<Mid> mid_;\n};\n" % members(50),
             "class kesh::pad::Big has 101 member functions with the 2 parts it hands out by reference "
             "(51 its own, 50 its parts': Mid, Part)"),
            ("a part handed out only to the class's own members passes",
             part % members(41, "P") + "class Big {\n%s  Part& Inner() { return part_; }\n public:\n"
             "  void G();\n protected:\n  Part& Other() { return part_; }\n  Part part_;\n};\n" % members(58),
             None),
            ("a struct's members are public unless it says otherwise",
             part % members(41, "P") + "struct Big {\n%s  Part& Inner() { return part_; }\n  Part part_;\n};\n"
             % members(59), "class kesh::pad::Big has 101 member functions with the 1 parts"),
            ("within the limit together passes",
             part % members(40, "P") + "class Big {\n public:\n%s  Part& Inner() { return part_; }\n  Part part_;\n};\n"
             % members(59), None),
            ("a lock handed out as the capability its annotation names passes",
             part % members(41, "P") + "class Big {\n public:\n%s  Part& Mu() const KESH_RETURN_CAPABILITY(mu_) "
             "{ return mu_; }\n private:\n  mutable Part mu_;\n};\n" % members(59), None),
            ("another field returned under a capability's annotation counts",
             part % members(41, "P") + "class Big {\n public:\n%s  Part& Lock() KESH_RETURN_CAPABILITY(mu_) "
             "{ return other_; }\n private:\n  mutable Part mu_;\n  Part other_;\n};\n" % members(59),
             "class kesh::pad::Big has 101 member functions with the 1 parts it hands out by reference "
             "(60 its own, 41 its parts': Part)"),
            ("a part handed out by value, a field of a type outside the tree, or a computed reference pass",
             part % members(90, "P") + "class Big {\n public:\n%s  Part Copy() const { return part_; }\n"
             "  std::string& Name() { return name_; }\n  Part& At(int i) { return parts_[i]; }\n"
             "  Part& Made() { return Make(); }\n  Part part_;\n};\n" % members(50), None),
        ]
        # The annotations as the tree defines them: written out, they are empty
        # outside clang.
        annotations = {"src/base/sync/thread_annotations.h":
                       "#pragma once\n#if defined(__clang__)\n#define KESH_THREAD_ANNOTATION(x) __attribute__((x))\n"
                       "#else\n#define KESH_THREAD_ANNOTATION(x)\n#endif\n"
                       "#define KESH_RETURN_CAPABILITY(x) KESH_THREAD_ANNOTATION(lock_returned(x))\n"}
        for name, body, want in cases:
            with self.subTest(name):
                code, out = run({"src/pad02/big.h": "#pragma once\nnamespace kesh::pad {\n" + body + "}\n",
                                 **annotations}, args=("--only", "parts"))
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
        with self.subTest("run by default"):
            planted = {"src/pad02/big.h": "namespace kesh::pad {\n" + cases[0][1] + "}\n"}
            code, out = run(planted)
            self.assertEqual(code, 1, out)
            self.assertIn("1 finding(s): 0 folders, 0 components, 0 classes, 0 families, 0 family-verbs, "
                          "0 family-words, 0 friends, 1 parts", out)

    def test_engine_parts(self):
        cases = [
            ("a part including the engine fails", "src/engine/rules/rules.cpp",
             '#include "engine/rules/rules.h"\n#include "engine/engine.h"\n',
             "src/engine/rules/rules.cpp:2: includes engine/engine.h"),
            ("deeper too, with <> and spaces", "src/engine/build/inner/x.h", '# include <engine/engine.h>\n',
             "src/engine/build/inner/x.h:1: includes engine/engine.h"),
            ("the engine's own folder may", "src/engine/engine.cpp", '#include "engine/engine.h"\n', None),
            ("a part's other includes pass", "src/engine/rules/rules.cpp",
             '#include "engine/rules/engine_view.h"\n// not engine/engine.h\n', None),
            ("a part's test is a part too", "src/engine/marks/marks_test.cpp", '#include "engine/engine.h"\n',
             "src/engine/marks/marks_test.cpp:1: includes engine/engine.h"),
        ]
        for name, path, text, want in cases:
            with self.subTest(name):
                code, out = run({path: text}, args=("--only", "engine-parts"))
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
                    self.assertEqual(code, 1, run({path: text})[0])

    def test_family_verbs(self):
        team = {
            "src/daemon/features.cpp": BASE["src/daemon/features.cpp"] +
            "void More() { f.push_back(topics::team::Declare()); }\n",
            "src/topics/team/verbs.cpp": (
                "constexpr server::TeamVerb kTeamVerbs[] = {\n"
                '    {"team_join"}, {"team_plan_hide"},\n    {"team_repos_add", true}};\n'),
            "src/topics/team/team.cpp": (
                '#include "verbs/verb.h"\nverbs::Entry plan;\nvoid F() { plan.name = "team_plan_detail"; '
                'p.name = "team look"; }\n'),
        }
        cases = [
            ("a verb of a k...Verbs list in the server", "src/server/command.cpp",
             'constexpr std::string_view kTypes[] = {\n  "team_join", "team_plan_hide"};\n',
             ['src/server/command.cpp:2: names the team family\'s socket verb ("team_join")',
              'src/server/command.cpp:2: names the team family\'s socket verb ("team_plan_hide")']),
            ("an entry's name in the engine", "src/engine/x.cpp", 'if (v == "team_plan_detail") {}\n',
             ['src/engine/x.cpp:1: names the team family\'s socket verb ("team_plan_detail")']),
            ("in the registry", "src/registry/x.cpp", 'auto v = "team_repos_add";\n',
             ['src/registry/x.cpp:1: names the team family\'s socket verb ("team_repos_add")']),
            ("a pass's name is no verb", "src/daemon/x.cpp", 'auto v = "team look";\n', []),
            ("outside the four folders", "src/cli/x.cpp", 'auto v = "team_plan_hide";\n', []),
        ]
        for name, path, text, want in cases:
            with self.subTest(name):
                code, out = run({**team, path: text}, args=("--only", "family-verbs"))
                self.assertEqual(code, 1 if want else 0, out)
                for w in want:
                    self.assertIn(w, out)
                self.assertIn("%d finding(s)" % len(want) if want else "within", out)
        with self.subTest("the suite's run checks it"):
            code, out = run({**team, "src/server/x.cpp": 'auto v = "team_plan_hide";\n'})
            self.assertEqual(code, 1, out)
            self.assertIn('src/server/x.cpp:1: names the team family\'s socket verb ("team_plan_hide")', out)

    def test_names_after_a_family_verb(self):
        # The work family declares a read of plan_detail, with its kind and
        # records named after it; they hold no family word.
        reads = {
            "src/topics/work/reads.h": (
                "#pragma once\nnamespace kesh::topics::work {\nstruct PlanDetailReq {};\n"
                "struct PlanDetailKind {};\nbool Valid(const PlanDetailReq& r);\n}\n"),
            "src/topics/work/reads.cpp": (
                '#include "verbs/verb.h"\nverbs::Entry e;\nvoid F() { e.name = "plan_detail"; }\n'),
        }
        cases = [
            ("the read's kind in the server", "src/server/x.cpp",
             "auto r = DetailReadOf<PlanDetailKind>(f);\n", {},
             'src/server/x.cpp:1: names the work family\'s PlanDetailKind ("PlanDetailKind"), named after its '
             'socket verb'),
            ("its record inside a longer name", "src/daemon/x.h", "void OnPlanDetailReq();\n", {},
             'src/daemon/x.h:1: names the work family\'s PlanDetailReq ("OnPlanDetailReq"), named after its '
             'socket verb'),
            ("a name another folder declares too", "src/server/x.cpp", "PlanDetailReq r;\n",
             {"src/wire/plans.h": "#pragma once\nstruct PlanDetailReq {};\n"}, None),
            ("a name holding only part of the verb", "src/engine/x.cpp", "int PlanRows();\n", {}, None),
        ]
        for name, path, text, extra, want in cases:
            with self.subTest(name):
                code, out = run({**reads, **extra, path: text}, args=("--only", "family-verbs"))
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
                    self.assertIn("1 finding(s)", out)
                    # Checked by the suite's run.
                    self.assertEqual(run({**reads, **extra, path: text})[0], 1)

    def test_registry_is_read(self):
        cases = [
            ("a topic literal in the registry", 'bool P(T t) { return t == "runs"; }\n',
             'src/registry/x.cpp:1: names the work family\'s topic ("runs")'),
            ("the family's folder", '#include "topics/scratchpad/board.h"\n',
             'src/registry/x.cpp:1: names the scratchpad family\'s folder'),
            ("a topic that is also a table's name is the table's",
             'auto t = "runs";\n', None),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                extra = {"src/registry/x.cpp": text}
                if want is None:
                    extra["src/registry/schema.cpp"] = 'auto s = "CREATE TABLE IF NOT EXISTS runs (id TEXT)";\n'
                code, out = run(extra)
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)

    def test_family_words(self):
        # The scratchpad family names five of its things after itself: the
        # word is its own, whoever declares a name holding it.
        after_itself = {"src/topics/scratchpad/more.h": (
            "#pragma once\nnamespace kesh::topics::scratchpad {\nstruct ScratchpadPass {};\n"
            "struct ScratchpadState {};\nvoid JudgeScratchpad();\n}\n")}
        cases = [
            ("a constant the engine declares", "src/engine/constants.h",
             "inline constexpr int kScratchpadRepoBudget = 3;\n", after_itself,
             'src/engine/constants.h:1: names the scratchpad family\'s word ("kScratchpadRepoBudget")'),
            ("the registry's tables", "src/registry/store.h", "class ScratchpadTables;\n", after_itself,
             'src/registry/store.h:1: names the scratchpad family\'s word ("ScratchpadTables")'),
            ("a family naming fewer after itself has no word", "src/engine/constants.h",
             "inline constexpr int kScratchpadRepoBudget = 3;\n", {}, None),
            ("a family named like a component has no word", "src/engine/x.h", "int WorkRoomsLeft();\n",
             {"src/topics/work/more.h": "struct WorkA {};\nstruct WorkB {};\nstruct WorkC {};\n"
                                        "struct WorkD {};\nstruct WorkE {};\n"}, None),
        ]
        for name, path, text, extra, want in cases:
            with self.subTest(name):
                code, out = run({**extra, path: text}, args=("--only", "family-words"))
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
                    # Checked by the suite's run.
                    self.assertEqual(run({**extra, path: text})[0], 1)

    def test_family_names(self):
        cases = [
            ("the family's namespace", "src/engine/x.cpp", "void A() { topics::work::Declare(); }\n",
             'src/engine/x.cpp:1: names the work family\'s namespace ("topics::work")'),
            ("the family's folder", "src/server/x.cpp", '#include "topics/scratchpad/board.h"\n',
             'src/server/x.cpp:1: names the scratchpad family\'s folder ("topics/scratchpad/")'),
            ("a topic of the family", "src/daemon/x.cpp", '\nbool P(T t) { return t == "runs"; }\n',
             'src/daemon/x.cpp:2: names the work family\'s topic ("runs")'),
            ("the family's own name as a topic", "src/engine/x.h", 'auto t = "scratchpad";\n',
             'src/engine/x.h:1: names the scratchpad family\'s topic ("scratchpad")'),
            ("the family's identifier", "src/server/x.h", "ScratchpadWait w;\n",
             "names the scratchpad family's ScratchpadWait (\"ScratchpadWait\")"),
            ("inside a longer name", "src/engine/engine.h", "bool PlanScratchpadWait();\n",
             "names the scratchpad family's ScratchpadWait (\"PlanScratchpadWait\")"),
            ("a work family's identifier", "src/daemon/y.cpp", "WorkLanes lanes;\n",
             "names the work family's WorkLanes (\"WorkLanes\")"),
            ("a family looked up by a name that is also a component's", "src/daemon/verbs.cpp",
             'auto t = TopicsOfFeature("work");\n',
             'src/daemon/verbs.cpp:1: names the work family by its name ("TopicsOfFeature(\\"work\\")")'),
            ("a folder the list does not declare is no family", "src/engine/x.cpp",
             '#include "topics/team/x.h"\n', None),
        ]
        for name, path, text, want in cases:
            with self.subTest(name):
                code, out = run({path: text})
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
                    self.assertIn("1 families", out)
        with self.subTest("a family added to the list is checked"):
            code, out = run({
                "src/daemon/features.cpp": BASE["src/daemon/features.cpp"] +
                "void More() { f.push_back(topics::team::Declare()); }\n",
                "src/engine/x.cpp": '#include "topics/team/x.h"\n'})
            self.assertEqual(code, 1, out)
            self.assertIn("names the team family's folder", out)

    def test_a_component_below_the_engine_names_no_family(self):
        # ownerwords sits below the engine (the engine links it); the pad
        # components link nothing of the engine's.
        below = {
            "src/engine/CMakeLists.txt": "kesh_component(engine DEPS kesh_base kesh_ownerwords)\n",
            "src/ownerwords/CMakeLists.txt": "kesh_component(ownerwords DEPS kesh_store)\n",
            "src/store/CMakeLists.txt": "kesh_component(store)\n",
            "src/store/store.cpp": "int s;\n",
        }
        cases = [
            ("the family's folder, two links down", "src/store/x.cpp", '#include "topics/scratchpad/board.h"\n',
             'src/store/x.cpp:1: names the scratchpad family\'s folder ("topics/scratchpad/")'),
            ("the family's namespace", "src/ownerwords/intake.cpp",
             "int n = topics::scratchpad::Clean();\n",
             'src/ownerwords/intake.cpp:1: names the scratchpad family\'s namespace ("topics::scratchpad")'),
            ("a topic name there is the contract's word too", "src/ownerwords/intake.cpp",
             'auto t = "runs"; ScratchpadWait w;\n', None),
            ("a component the engine does not link", "src/pad03/x.cpp", '#include "topics/scratchpad/board.h"\n', None),
        ]
        for name, path, text, want in cases:
            with self.subTest(name):
                code, out = run({**below, path: text})
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
                    self.assertIn("1 families", out)

    def test_a_familys_tables_are_made_by_the_family_alone(self):
        made = 'makes the scratchpad family\'s table ("%s"): the family declares its tables'
        cases = [
            ("the registry creates one", "src/registry/schema.cpp",
             '"CREATE TABLE IF NOT EXISTS scratchpad_marks (\\n"\n',
             "src/registry/schema.cpp:1: " + made % "scratchpad_marks"),
            ("a component below adds a column", "src/store/x.cpp",
             'int a;\nauto s = "ALTER TABLE scratchpad_judgements ADD COLUMN acts TEXT";\n',
             "src/store/x.cpp:2: " + made % "scratchpad_judgements"),
            ("any component indexes one", "src/pad03/x.cpp",
             'auto s = "CREATE UNIQUE INDEX pad_at ON scratchpad_items(at)";\n',
             "src/pad03/x.cpp:1: " + made % "scratchpad_items"),
            ("or puts a trigger on one", "src/pad03/x.cpp",
             'auto s = "CREATE TRIGGER t BEFORE INSERT ON scratchpad_marks BEGIN SELECT 1; END";\n',
             "src/pad03/x.cpp:1: " + made % "scratchpad_marks"),
            ("the family declares its own", "src/topics/scratchpad/tables/schema.cpp",
             '"CREATE TABLE IF NOT EXISTS scratchpad_marks (\\n"\n', None),
            ("a query of one is no making", "src/registry/x.cpp",
             'auto q = "SELECT kind FROM scratchpad_marks";\n', None),
            ("a comment", "src/registry/x.cpp", "// CREATE TABLE scratchpad_marks went to the family\n", None),
            ("a test", "src/daemon/x_test.cpp", 'Exec("CREATE TRIGGER t AFTER INSERT ON scratchpad_marks");\n', None),
            ("a family named like a component", "src/pad03/x.cpp",
             'auto s = "CREATE TABLE IF NOT EXISTS work_items (id TEXT)";\n', None),
        ]
        for name, path, text, want in cases:
            with self.subTest(name):
                code, out = run({path: text}, args=("--only", "family-tables"))
                if want is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(want, out)
                    self.assertIn("1 finding(s): 1 family-tables", out)
        with self.subTest("run by default"):
            code, out = run({"src/registry/schema.cpp": '"ALTER TABLE scratchpad_seen ADD COLUMN x"\n'})
            self.assertEqual(code, 1, out)
            self.assertIn("1 family-tables", out)

    def test_what_is_not_a_family(self):
        cases = [
            ("the feature list itself", "src/daemon/features.cpp",
             BASE["src/daemon/features.cpp"] + 'auto t = "runs";\n'),
            ("a test", "src/daemon/x_test.cpp", 'Subscribe({"runs", "scratchpad"}); topics::work::X();\n'),
            ("test support", "src/server/testing/x.h", '#include "topics/work/work.h"\n'),
            ("a comment", "src/engine/x.cpp", '// "runs" and topics::work and ScratchpadWait\n/* topics/work/ */\n'),
            ("a folder outside the three", "src/pad03/x.cpp", 'topics::work::Declare(); auto t = "runs";\n'),
            ("a name the family shares with another folder", "src/engine/x.cpp",
             "int n = kScratchpadBudget;\n"),
            ("a longer topic-like literal", "src/engine/x.cpp", 'auto g = "registry.scratchpad_mark";\n'),
            ("a word that only holds the name", "src/engine/x.cpp", "int ScratchpadWaitress; int runs = 0;\n"),
            ("a store named like a family, looked up by no feature", "src/engine/x.cpp",
             'auto s = StoreOf("work");\n'),
        ]
        for name, path, text in cases:
            with self.subTest(name):
                code, out = run({path: text})
                self.assertEqual(code, 0, out)

    def test_no_feature_list_fails(self):
        code, out = run({}, drop=("src/daemon/features.cpp",))
        self.assertEqual(code, 1, out)
        self.assertIn("src/daemon/features.cpp lists no family", out)

    def test_every_finding_is_named_and_counted(self):
        code, out = run({
            **{"src/pad04/f%02d.h" % i: "\n" for i in range(60)},
            "src/pad05/big.h": "class Big {\n%s};\n" % members(101),
            "src/engine/x.cpp": 'auto t = "runs";\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("check-house: 3 finding(s): 1 folders, 0 components, 1 classes, 1 families", out)

    def test_only_checks_the_named_limits(self):
        family = {"src/engine/x.cpp": 'auto t = "runs";\n'}
        folder = {"src/pad06/f%02d.h" % i: "\n" for i in range(61)}
        cases = [
            # (limits, planted, exit code, text in the output)
            ("folders,components,classes", family, 0, "within the house's limits for folders, components, classes"),
            ("folders,components,classes", {**family, **folder}, 1, "1 finding(s): 1 folders, 0 components, 0 classes"),
            ("families", folder, 0, "within the house's limits for families"),
            ("families", family, 1, "1 finding(s): 1 families"),
            ("folders,roofs", {}, 2, "no limit named roofs"),
        ]
        with self.subTest("--with adds to the limits run by default"):
            code, out = run(folder, args=("--with", "family-words"))
            self.assertEqual(code, 1, out)
            self.assertIn("0 family-verbs, 0 family-words, 0 friends, 0 parts, 0 engine-parts", out)
            code, out = run({}, args=("--with", "roofs"))
            self.assertEqual(code, 2, out)
        for limits, planted, want, text in cases:
            with self.subTest(limits=limits, planted=sorted(planted)[:1]):
                code, out = run(planted, args=("--only", limits))
                self.assertEqual(code, want, out)
                self.assertIn(text, out)
        code, out = run({}, args=("--only",))
        self.assertEqual(code, 2, out)


if __name__ == "__main__":
    unittest.main()
