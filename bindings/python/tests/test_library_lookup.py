# SPDX-License-Identifier: Apache-2.0
"""Where the package finds libquelvar. Each case runs a fresh interpreter (a process loads the
library once) on a copy of the package whose installation record the case writes itself."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import quelvar

PROBE = textwrap.dedent(
    """
    import json, quelvar
    try:
        quelvar.load_library()
        print(json.dumps({"path": quelvar.library_path(), "version": quelvar.version()}))
    except OSError as e:
        print(json.dumps({"error": str(e)}))
    """
)


def built_library():
    build_dir = os.environ.get("QUELVAR_BUILD_DIR")
    path = os.path.join(build_dir, "libquelvar.so") if build_dir else ""
    return os.path.realpath(path) if path and os.path.exists(path) else None


@unittest.skipUnless(built_library(), "QUELVAR_BUILD_DIR (a build with libquelvar.so) not set")
class LibraryLookupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        # Distinct copies, so the loaded path tells which step found it.
        self.copies = {}
        for name in ("explicit", "installed", "baked", "env_build", "recorded_build", "loader"):
            folder = os.path.join(self.tmp, name)
            os.makedirs(folder)
            target = os.path.join(folder, "libquelvar.so" if name.endswith("build") else "libquelvar.so.1")
            shutil.copy(built_library(), target)
            self.copies[name] = target

    def probe(self, build_dir=None, baked=None, record=None, env=None):
        package = os.path.join(self.tmp, "pkg", "quelvar")
        shutil.rmtree(os.path.dirname(package), ignore_errors=True)
        os.makedirs(package)
        source = os.path.dirname(quelvar.__file__)
        for module in os.listdir(source):
            if module.endswith(".py") and module != "_location.py":
                shutil.copy(os.path.join(source, module), package)
        with open(os.path.join(package, "_location.py"), "w", encoding="utf-8") as f:
            f.write("BUILD_DIR = %r\nINSTALLED_LIBRARY = %r\n" % (build_dir, baked))
        if build_dir is not None:
            record_file = os.path.join(build_dir, "quelvar-installed-library.txt")
            if record is None:
                if os.path.exists(record_file):
                    os.remove(record_file)
            else:
                with open(record_file, "w", encoding="utf-8") as f:
                    f.write(record + "\n")
        clean = {
            k: v
            for k, v in os.environ.items()
            if k not in ("QUELVAR_LIBRARY", "QUELVAR_BUILD_DIR", "LD_PRELOAD", "LD_LIBRARY_PATH")
        }
        clean.update(env or {})
        clean["PYTHONPATH"] = os.path.dirname(package)
        out = subprocess.run([sys.executable, "-c", PROBE], env=clean, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout.strip().splitlines()[-1])

    def test_first_found_in_documented_order(self):
        c = self.copies
        recorded_build = os.path.dirname(c["recorded_build"])
        env_build = os.path.dirname(c["env_build"])
        loader = {"LD_LIBRARY_PATH": os.path.dirname(c["loader"])}
        everything = dict(loader, QUELVAR_LIBRARY=c["explicit"], QUELVAR_BUILD_DIR=env_build)
        cases = [
            # (what, recorded build tree, baked install, tree's install record, environment, expected)
            ("QUELVAR_LIBRARY first", recorded_build, c["baked"], c["installed"], everything, "explicit"),
            ("then the tree's latest install", recorded_build, c["baked"], c["installed"], dict(everything, QUELVAR_LIBRARY=""), "installed"),
            ("then the install known at installation", recorded_build, c["baked"], None, dict(loader, QUELVAR_BUILD_DIR=env_build), "baked"),
            ("a vanished install is passed over", recorded_build, "/nonexistent/libquelvar.so.1", None, dict(loader, QUELVAR_BUILD_DIR=env_build), "env_build"),
            ("then QUELVAR_BUILD_DIR", recorded_build, None, None, dict(loader, QUELVAR_BUILD_DIR=env_build), "env_build"),
            ("then the recorded build tree", recorded_build, None, None, loader, "recorded_build"),
            ("then the loader path", None, None, None, loader, "loader"),
        ]
        for what, build_dir, baked, record, env, expected in cases:
            with self.subTest(what):
                got = self.probe(build_dir, baked, record, env)
                self.assertEqual(got.get("path"), os.path.realpath(c[expected]), got)
                self.assertTrue(got["version"], got)

    def test_wrong_quelvar_library_is_an_error_not_a_fallback(self):
        missing = os.path.join(self.tmp, "no-such-dir", "libquelvar.so")
        got = self.probe(env={"QUELVAR_LIBRARY": missing, "QUELVAR_BUILD_DIR": os.path.dirname(built_library())})
        self.assertIn("QUELVAR_LIBRARY names %s, which does not exist" % missing, got.get("error", ""))

    def test_nothing_found_names_every_place_tried(self):
        got = self.probe(build_dir=os.path.join(self.tmp, "empty-build"), env={"LD_LIBRARY_PATH": self.tmp})
        error = got.get("error", "")
        if not error:
            self.skipTest("a libquelvar is installed on the loader's standard path: %s" % got)
        self.assertIn("set QUELVAR_LIBRARY", error)
        self.assertIn(os.path.join(self.tmp, "empty-build", "libquelvar.so"), error)


if __name__ == "__main__":
    unittest.main()
