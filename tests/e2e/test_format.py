# SPDX-License-Identifier: BSD-2-Clause
"""scripts/format.sh, the layout check CI runs: in a small git tree of its own (the script, the
tree's .clang-format, one file laid out and one not), what --check reports and what a reformat
changes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402

SCRIPT = os.path.join(support.SOURCE_DIR, "scripts", "format.sh")
GOOD = "int add(int a, int b) { return a + b; }\n"
BAD = "int  sub(int a,int b){return a-b;}\n"
BAD_FIXED = "int sub(int a, int b) { return a - b; }\n"
BAD_LISTED = "format.sh: 1 file(s) not as clang-format-14 lays them out (scripts/format.sh " \
             "with no argument reformats them)\n"


@support.need_tool("clang-format-14", "git")
class FormatScript(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix=f"format-{os.getpid()}-")
        self.addCleanup(shutil.rmtree, self.tree)
        os.mkdir(os.path.join(self.tree, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.tree, "scripts"))
        shutil.copy(os.path.join(support.SOURCE_DIR, ".clang-format"), self.tree)
        self.write("src/good.cpp", GOOD)
        self.write("src/bad.h", BAD)
        # Not known to git: never looked at.
        self.write("build/generated.h", BAD)
        subprocess.run(["git", "init", "-q", self.tree], check=True)
        subprocess.run(["git", "-C", self.tree, "add", "scripts", ".clang-format", "src"],
                       check=True)

    def write(self, name, text):
        path = os.path.join(self.tree, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.tree, name)) as f:
            return f.read()

    def run_script(self, *args, env=None):
        return subprocess.run(["bash", os.path.join(self.tree, "scripts", "format.sh"), *args],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, **(env or {})))

    def test_check_lists_then_reformat_mends(self):
        r = self.run_script("--check")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "src/bad.h\n", BAD_LISTED))
        self.assertEqual(self.read("src/bad.h"), BAD, "--check changed a file")

        r = self.run_script()
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(self.read("src/bad.h"), BAD_FIXED)
        self.assertEqual(self.read("src/good.cpp"), GOOD)
        self.assertEqual(self.read("build/generated.h"), BAD)

        r = self.run_script("--check")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_refusals(self):
        usage = "usage: scripts/format.sh [--check]\n"
        other = os.path.join(self.tree, "clang-format-15")
        with open(other, "w") as f:
            f.write("#!/bin/sh\necho 'Debian clang-format version 15.0.7'\n")
        os.chmod(other, 0o755)
        cases = [
            ("unknown option", ["--fix"], {}, usage),
            ("two arguments", ["--check", "--check"], {}, usage),
            ("no such binary", ["--check"], {"CLANG_FORMAT": "no-such-clang-format"},
             "format.sh: no-such-clang-format not found (scripts/deps.sh installs "
             "clang-format-14)\n"),
            ("another version", ["--check"], {"CLANG_FORMAT": other},
             f"format.sh: {other} is not clang-format 14: Debian clang-format version 15.0.7\n"),
        ]
        for name, args, env, want in cases:
            with self.subTest(name):
                r = self.run_script(*args, env=env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", want))
        self.assertEqual(self.read("src/bad.h"), BAD)


if __name__ == "__main__":
    unittest.main()
