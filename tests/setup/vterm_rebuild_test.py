#!/usr/bin/python3
"""A build folder's libvterm follows its patches and its source: after a patch is removed, put back or
the source changes, the incremental build's objects are those a clean build makes of the same tree.
A scratch project includes cmake/libvterm.cmake over a copy of the patches and of the source."""

import glob
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The source the build that registered this test uses, else the one scripts/install-deps fetches.
SOURCE = os.environ.get("LOOMHALL_VTERM_TEST_SOURCE") or os.path.join(
    os.environ.get("LOOMHALL_SOURCES") or
    os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "loomhall", "sources"),
    "libvterm-0.1.4")
PROJECT = f"""cmake_minimum_required(VERSION 3.25)
project(vterm_rebuild C)
include({ROOT}/cmake/libvterm.cmake)
loomhall_vterm_library(vterm_rebuild)
"""


def run(*command, cwd=None):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{result.stdout}\n{result.stderr}")
    return result.stdout


class VtermRebuild(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="vterm-rebuild-")
        self.patches = os.path.join(self.scratch, "project", "third_party", "libvterm")
        self.aside = os.path.join(self.scratch, "aside")
        self.source = os.path.join(self.scratch, "libvterm-0.1.4")
        self.build = os.path.join(self.scratch, "build")
        os.makedirs(self.aside)
        shutil.copytree(os.path.join(ROOT, "third_party", "libvterm"), self.patches)
        shutil.copytree(SOURCE, self.source)
        with open(os.path.join(self.scratch, "project", "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        run("cmake", "-S", os.path.join(self.scratch, "project"), "-B", self.build, "-G", "Ninja",
            f"-DLOOMHALL_VTERM_SOURCE={self.source}")
        self.compile()

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def compile(self):
        """The sources this build compiled."""
        out = run("ninja", "-C", self.build, "-v")
        return {os.path.basename(word) for line in out.splitlines() if " -c " in line
                for word in line.split() if word.endswith(".c")}

    def objects(self):
        found = {}
        for path in glob.glob(os.path.join(self.build, "**", "*.o"), recursive=True):
            with open(path, "rb") as f:
                found[os.path.relpath(path, self.build)] = hashlib.sha256(f.read()).hexdigest()
        return found

    def assert_objects_are_a_clean_builds(self, step):
        incremental = self.objects()
        run("ninja", "-C", self.build, "-t", "clean")
        self.compile()
        self.assertEqual(incremental, self.objects(), f"{step}: an object was kept from another text of its source")

    def touched(self, patch):
        with open(os.path.join(self.patches, patch)) as f:
            return {os.path.basename(line.split()[1]) for line in f if line.startswith("+++ ")}

    def test_objects_follow_every_patch_removed_and_put_back_and_a_changed_source(self):
        names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.patches, "*.patch")))
        self.assertTrue(names)
        self.assertEqual(self.compile(), set(), "a build with nothing changed compiled again")

        def remove(name):
            os.rename(os.path.join(self.patches, name), os.path.join(self.aside, name))

        def restore(name):
            os.rename(os.path.join(self.aside, name), os.path.join(self.patches, name))

        for name in names:
            touched = {f for f in self.touched(name) if f.endswith(".c")}
            remove(name)
            compiled = self.compile()
            self.assertLessEqual(touched, compiled, f"removing {name}")
            self.assert_objects_are_a_clean_builds(f"removing {name}")
            restore(name)
            compiled = self.compile()
            self.assertLessEqual(touched, compiled, f"putting back {name}")
            self.assert_objects_are_a_clean_builds(f"putting back {name}")

        # Every file a patch touched goes back to Debian's text, with Debian's old times.
        for name in names:
            remove(name)
        self.compile()
        self.assert_objects_are_a_clean_builds("removing every patch")
        for name in names:
            restore(name)
        self.compile()
        self.assert_objects_are_a_clean_builds("putting every patch back")

        # A file no patch touches changes in the source.
        with open(os.path.join(self.source, "src", "mouse.c"), "a") as f:
            f.write("\nint loomhall_rebuild_probe(void) { return 1; }\n")
        self.assertIn("mouse.c", self.compile())
        self.assert_objects_are_a_clean_builds("changing mouse.c in the source")


if __name__ == "__main__":
    unittest.main(verbosity=2)
