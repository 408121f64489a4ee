#!/usr/bin/env python3
"""Plants one fault at a time in a copy of the tree and checks that check_includes.py names it.

A copy that is left as it is must pass: that is the control that shows each refusal comes from the fault.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_includes.py")
ROOT = os.path.dirname(HERE)


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="check_includes_test.")
        self.addCleanup(shutil.rmtree, self.tmp)
        # Only what the check reads: the sources and the CMake files (the fuzz corpora are data).
        shutil.copytree(os.path.join(ROOT, "agent"), os.path.join(self.tmp, "agent"), symlinks=True,
                        ignore=shutil.ignore_patterns("corpus"))

    def path(self, relative):
        return os.path.join(self.tmp, relative)

    def run_check(self):
        done = subprocess.run([sys.executable, CHECK, self.tmp], capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout

    def assert_refused(self, *words):
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        line = next((l for l in out.splitlines() if all(w in l for w in words)), None)
        self.assertIsNotNone(line, f"no line names {words}:\n{out}")

    def test_the_tree_as_it_is_passes(self):
        self.assertEqual(self.run_check(), (0, ""))

    def test_an_include_that_runs_up_the_layers_is_refused(self):
        append(self.path("agent/src/foundation/text/base64.cpp"), '\n#include "transport/busy_mode.h"\n')
        self.assert_refused("agent/src/foundation/text/base64.cpp", "transport/busy_mode.h")

    def test_a_source_missing_from_its_folders_list_is_refused(self):
        append(self.path("agent/src/transport/unlisted.cpp"), '#include "transport/busy_mode.h"\n')
        self.assert_refused("agent/src/transport/unlisted.cpp")

    def test_a_dotted_include_path_is_refused(self):
        append(self.path("agent/src/transport/busy_mode.cpp"), '\n#include "../transport/busy_mode.h"\n')
        self.assert_refused("agent/src/transport/busy_mode.cpp", "..")

    def test_a_symbolic_link_is_refused(self):
        os.symlink("busy_mode.h", self.path("agent/src/transport/linked.h"))
        self.assert_refused("agent/src/transport/linked.h", "symbolic link")

    def test_another_extension_is_refused(self):
        append(self.path("agent/src/transport/extra.hpp"), "#pragma once\n")
        self.assert_refused("agent/src/transport/extra.hpp", ".hpp")

    def test_a_link_made_outside_links_is_refused(self):
        append(self.path("agent/src/transport/CMakeLists.txt"), "\ntarget_link_libraries(qx_transport qx_agent)\n")
        self.assert_refused("agent/src/transport/CMakeLists.txt", "target_link_libraries")


if __name__ == "__main__":
    unittest.main()
