#!/usr/bin/env python3
"""Runs count-engine-members on a small header that holds each kind of declaration."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "count-engine-members")

HEADER = r'''
class Engine;  // a declaration before the definition
class Engine : public Base {
 public:
  static std::unique_ptr<Engine> New(Config cfg, Options opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  template <class F>
  decltype(auto) WithLock(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)();
  }
  const std::string& Name() const { return name_; }  // "a; b { c"
  struct Nested {
    void NotCounted();
    friend bool operator==(const Nested&, const Nested&) = default;
  };
  std::map<std::string, std::function<int(char)>> Table(const std::vector<int>& v = {1, 2});

 private:
  int helper(int a, int b);
  std::function<void(int64_t, bool)> on_applied_;
  std::atomic<int64_t> count_{0};
  std::pair<int, bool> Drain(Time now) KESH_EXCLUDES(mu_);
  std::string guarded_ KESH_GUARDED_BY(mu_) = "x";
  friend class View;
  mutable std::mutex mu_;
};
'''


class CountEngineMembers(unittest.TestCase):
    def test_counts_each_declaration_once_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "engine.h")
            with open(path, "w") as f:
                f.write(HEADER)
            p = subprocess.run([sys.executable, SCRIPT, "--list", path], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[-1], "9", p.stdout)
        listed = "\n".join(lines[:-1])
        for name in ("New(", "~Engine(", "Engine(const", "operator=", "WithLock(", "Name(", "Table(",
                     "helper(", "Drain("):
            self.assertIn(name, listed)
        for name in ("NotCounted", "on_applied_", "count_", "guarded_", "View"):
            self.assertNotIn(name, listed)

    def test_a_final_class_is_counted_too(self):
        header = "class Store final : public Core,\n                    public Door {\n public:\n  ~Store() override;\n  int Get(int id) override { return id; }\n};\n"
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "store.h")
            with open(path, "w") as f:
                f.write(header)
            p = subprocess.run([sys.executable, SCRIPT, path, "Store"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.strip(), "2", p.stdout)


if __name__ == "__main__":
    unittest.main()
