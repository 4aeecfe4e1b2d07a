# SPDX-License-Identifier: Apache-2.0
"""Every fenced C, C++ and Python block of the README is a complete program that builds and runs,
or names the file of examples/ it is taken from (a first line "/* from examples/NAME */" or
"// from examples/NAME") and appears there line for line.

C and C++ blocks are built against an installed copy of the build tree (the include lines a user
writes), with -Wall -Wextra -Werror, by gcc and, when present, clang; then each runs against the
stand-in broker with its host and port as -KEY VALUE settings and must exit with 0. Python blocks
run with the package from the checkout and the installed library, the broker's port as first
argument.

    readme_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```([A-Za-z0-9+]*)[^\n]*\n(.*?)^```[ \t]*$", re.S | re.M)
POINTER = re.compile(r"^\s*(?:/\*|//|#)\s*from (examples/[\w.]+)")
LANGUAGES = {"c": "c", "cpp": "cpp", "c++": "cpp", "cxx": "cpp", "python": "python", "py": "python"}


def blocks(readme):
    """(language, first line number, text) of the blocks in a language that is checked."""
    found = []
    for match in FENCE.finditer(readme):
        language = LANGUAGES.get(match.group(1).lower())
        if language:
            line = readme.count("\n", 0, match.start()) + 2
            found.append((language, line, match.group(2)))
    return found


def significant(text):
    return [line.strip() for line in text.splitlines() if line.strip() and line.strip() not in ("...", "/* ... */")]


class Broker:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--port", "0", "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.proc.stdout.readline().decode("utf-8", "replace")
        match = re.search(r"listening on [^:\s]+:(\d+)", line)
        if match is None:
            self.stop()
            raise SystemExit("the stand-in broker did not start: %r" % line)
        self.port = int(match.group(1))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    source, build = (os.path.abspath(a) for a in sys.argv[1:3])
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    found = blocks(readme)
    tmp = tempfile.mkdtemp()
    failures = []
    try:
        prefix = os.path.join(tmp, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True)
        libdir = os.path.dirname(next(os.path.join(d, f) for d, _, fs in os.walk(prefix) for f in fs if f.startswith("libquelvar.so")))
        include = os.path.join(prefix, "include")
        flags = ["-I", include, "-I", os.path.join(include, "quelvar"), "-L", libdir, "-Wl,-rpath," + libdir]
        compilers = {"c": [c for c in ("cc", "clang") if shutil.which(c)], "cpp": [c for c in ("c++", "clang++") if shutil.which(c)]}
        broker = Broker(os.path.join(build, "tools", "broker", "quelvar-broker"))
        settings = ["-dispatch/connection/plugin/socket/hostname", "127.0.0.1", "-dispatch/connection/plugin/socket/port", str(broker.port)]
        try:
            for number, (language, line, text) in enumerate(found):
                where = "README.md:%d (%s)" % (line, language)
                pointer = POINTER.match(text)
                if pointer:
                    example = os.path.join(source, pointer.group(1))
                    if not os.path.exists(example):
                        failures.append("%s names %s, which does not exist" % (where, pointer.group(1)))
                        continue
                    with open(example, encoding="utf-8") as f:
                        lines = set(significant(f.read()))
                    missing = [l for l in significant(text)[1:] if l not in lines]
                    if missing:
                        failures.append("%s: lines not in %s: %s" % (where, pointer.group(1), missing[:3]))
                    else:
                        print("%s: taken from %s" % (where, pointer.group(1)))
                    continue
                if language == "python":
                    program = os.path.join(tmp, "block%d.py" % number)
                    with open(program, "w", encoding="utf-8") as f:
                        f.write(text)
                    env = dict(os.environ, PYTHONPATH=os.path.join(source, "bindings", "python"))
                    env["QUELVAR_LIBRARY"] = os.path.join(libdir, "libquelvar.so")
                    run = subprocess.run([sys.executable, program, str(broker.port)], capture_output=True, text=True, timeout=60, env=env)
                    if run.returncode != 0:
                        failures.append("%s exits with %d: %s" % (where, run.returncode, (run.stdout + run.stderr)[-2000:]))
                    else:
                        print("%s: runs" % where)
                    continue
                suffix = ".c" if language == "c" else ".cpp"
                program_source = os.path.join(tmp, "block%d%s" % (number, suffix))
                with open(program_source, "w", encoding="utf-8") as f:
                    f.write(text)
                for compiler in compilers[language]:
                    binary = os.path.join(tmp, "block%d-%s" % (number, compiler))
                    standard = ["-std=c99"] if language == "c" else ["-std=c++17"]
                    build_cmd = [compiler, *standard, "-Wall", "-Wextra", "-Werror", program_source, "-o", binary, *flags, "-lquelvar"]
                    built = subprocess.run(build_cmd, capture_output=True, text=True)
                    if built.returncode != 0:
                        failures.append("%s does not build with %s: %s" % (where, compiler, built.stderr[-3000:]))
                        continue
                    run = subprocess.run([binary, *settings, "-logLevel", "ERROR"], capture_output=True, text=True, timeout=60)
                    if run.returncode != 0:
                        failures.append("%s built by %s exits with %d: %s" % (where, compiler, run.returncode, (run.stdout + run.stderr)[-2000:]))
                    else:
                        print("%s: builds with %s and runs" % (where, compiler))
        finally:
            broker.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure)
    failed_blocks = len({f.split(" ", 1)[0] for f in failures})
    print("README blocks: %d checked, %d failed" % (len(found), failed_blocks))
    return 1 if failures or not found else 0


if __name__ == "__main__":
    sys.exit(main())
