#!/usr/bin/env python3
"""Checks that the run command's package list is enough to build and run
the server and kavomesh-cli: every file their build read (headers from the
compilers' dependency files, libraries from the link lines) and every tool
it ran belongs to a package of `scripts/install-deps.sh --list run` or to
one those packages depend on, directly or not.

    run_deps_test.py BUILD_DIR SOURCE_DIR

It reads the build tree as built (so the server and the CLI must have been
built in it) and the installed packages' control data; it installs nothing.
"""
import glob
import os
import re
import shutil
import subprocess
import sys


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def installed_packages():
    """Installed package name -> (depends text, provides text)."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f",
         "${Package}\t${Status}\t${Pre-Depends}, ${Depends}\t${Provides}\n"],
        capture_output=True, text=True, check=True).stdout
    packages = {}
    for line in out.splitlines():
        name, status, depends, provides = line.split("\t")
        if status.endswith(" installed"):
            packages[name] = (depends, provides)
    return packages


def names_in(field):
    """The alternatives of each entry of a Depends-like field, names only."""
    entries = []
    for entry in field.split(","):
        alternatives = []
        for alternative in entry.split("|"):
            name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alternative).strip()
            name = name.split(":")[0]
            if name:
                alternatives.append(name)
        if alternatives:
            entries.append(alternatives)
    return entries


def closure(roots, packages):
    providers = {}
    for name, (_, provides) in packages.items():
        for entry in names_in(provides):
            providers.setdefault(entry[0], []).append(name)
    seen = set()
    pending = list(roots)
    while pending:
        name = pending.pop()
        if name in seen:
            continue
        candidates = [name] if name in packages else providers.get(name, [])
        for candidate in candidates:
            if candidate in seen:
                continue
            seen.add(candidate)
            for alternatives in names_in(packages[candidate][0]):
                pending.extend(alternatives)
        seen.add(name)
    return seen


def files_read(build_dir, source_dir):
    """Absolute paths outside the checkout that the non-test build used."""
    skipped = ("/tests/", "/benchmarks/", "/fuzz/", "/examples/")
    paths = set()
    for depfile in glob.glob(os.path.join(build_dir, "**", "*.o.d"),
                             recursive=True):
        if any(part in depfile for part in skipped):
            continue
        with open(depfile, encoding="utf-8", errors="replace") as f:
            for token in f.read().replace("\\\n", " ").split():
                if token.startswith("/") and not token.endswith(":"):
                    paths.add(os.path.normpath(token))
    for target in ("kavomesh-server", "kavomesh-cli"):
        links = glob.glob(os.path.join(build_dir, "**", target + ".dir",
                                       "link.txt"), recursive=True)
        if not links:
            fail("no link line of %s in %s: build it first" % (target,
                                                                build_dir))
        with open(links[0], encoding="utf-8") as f:
            for token in f.read().split():
                if token.startswith("/") and ".so" in token:
                    paths.add(os.path.normpath(token))
    own = (os.path.realpath(build_dir), os.path.realpath(source_dir))
    return sorted(p for p in paths
                  if not os.path.realpath(p).startswith(own))


def tools_used(build_dir):
    """The compiler, linker, generators and build tools the tree runs."""
    keys = ("CMAKE_CXX_COMPILER", "CMAKE_LINKER", "CMAKE_MAKE_PROGRAM",
            "CMAKE_COMMAND", "PKG_CONFIG_EXECUTABLE",
            "Protobuf_PROTOC_EXECUTABLE", "GRPC_CPP_PLUGIN")
    found = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"),
              encoding="utf-8") as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            key = name.split(":")[0]
            if key in keys and value.startswith("/"):
                found[key] = os.path.realpath(value)
    missing = [k for k in keys if k not in found and k != "CMAKE_COMMAND"]
    if missing:
        fail("not in CMakeCache.txt: " + " ".join(missing))
    found.setdefault("CMAKE_COMMAND", os.path.realpath(shutil.which("cmake")))
    return sorted(set(found.values()))


def owners(paths):
    """Path -> owning package, for each path dpkg knows."""
    owned = {}
    # dpkg -S looks the paths up as given and, for a symlink, the target.
    candidates = {}
    for path in paths:
        candidates[path] = path
        candidates[os.path.realpath(path)] = path
    chunk = 200
    names = sorted(candidates)
    for start in range(0, len(names), chunk):
        result = subprocess.run(["dpkg", "-S"] + names[start:start + chunk],
                                capture_output=True, text=True)
        for line in result.stdout.splitlines():
            packages, _, path = line.partition(": ")
            if path in candidates:
                owned[candidates[path]] = packages.split(",")[0].split(":")[0]
    return owned


def main():
    if len(sys.argv) != 3:
        fail("usage: run_deps_test.py BUILD_DIR SOURCE_DIR")
    build_dir, source_dir = sys.argv[1], sys.argv[2]
    listed = subprocess.run(
        [os.path.join(source_dir, "scripts", "install-deps.sh"), "--list",
         "run"], capture_output=True, text=True, check=True).stdout.split()
    packages = installed_packages()
    not_installed = [p for p in listed if p not in packages]
    if not_installed:
        fail("run packages not installed here: " + " ".join(not_installed))
    allowed = closure(listed, packages)

    paths = files_read(build_dir, source_dir) + tools_used(build_dir)
    if len(paths) < 50:
        fail("only %d files found: is %s a built tree?" % (len(paths),
                                                          build_dir))
    owned = owners(paths)
    problems = []
    for path in paths:
        package = owned.get(path)
        if package is None:
            problems.append("%s belongs to no Debian package" % path)
        elif package not in allowed:
            problems.append("%s comes from %s, which the run list does not "
                            "bring" % (path, package))
    if problems:
        fail("the run command's packages do not cover the build:\n  " +
             "\n  ".join(problems[:40]))
    print("run packages cover %d files of the server's and the CLI's build"
          % len(paths))


if __name__ == "__main__":
    main()
