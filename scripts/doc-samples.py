#!/usr/bin/env python3
"""The samples of printed output in the docs, produced by the tools themselves.

A sample is a fenced block right after a marker that names the command printing it:

    <!-- output of: build/bin/fvtool list --base 0xFFFE0000 build/firmware/Pei.fv -->
    <!-- output of (figures vary): build/bin/boardsim bench --boots 20 -->
    <!-- output of (excerpt): build/bin/boardsim check --firmware build/firmware/... -->

The command runs from the source tree (no shell: its words as they stand), with `build/` at the
start of a word standing for the build folder given, and `build-bench/` for the optimised build
of `make bench` (--bench-build): a sample of it is checked and rewritten by `make bench`, and
left alone without --bench-build (the tree of `make test` is not that build). `check` compares
each block with what its command prints now (for "figures vary", with every number masked:
the wording and the lines are checked, host-time figures are not) and lists the samples that
drifted; `update` rewrites them. An excerpt shows some of the lines: each line of the block must
be printed, in that order, a line "..." standing for any lines left out (and every other line
following the one before it); `update` cannot know which lines to keep, so a drifted excerpt
is listed by both modes and mended by hand.

    doc-samples.py check|update --build <folder> [--bench-build <folder>] [files...]
"""
import argparse
import difflib
import os
import re
import shlex
import subprocess
import sys

MARKER = re.compile(
    r"<!-- output of( \((?P<kind>figures vary|excerpt)\))?: (?P<command>.+?) -->\n"
    r"(?P<fence>```[a-z]*\n)(?P<text>.*?)```\n",
    re.S)
NUMBER = re.compile(r"0x[0-9A-Fa-f]+|\d+(?:\.\d+)?")
DEFAULT_FILES = ["README.md", "boards/README.md", "tools/boardsim/README.md"]


def doc_files(root):
    files = [f for f in DEFAULT_FILES if os.path.exists(os.path.join(root, f))]
    docs = os.path.join(root, "docs")
    files += sorted("docs/" + f for f in os.listdir(docs) if f.endswith(".md"))
    return files


def run(command, root, build, bench_build):
    words = []
    for word in shlex.split(command):
        for prefix, folder in (("build-bench/", bench_build), ("build/", build)):
            if word.startswith(prefix):
                word = os.path.join(folder, word[len(prefix):])
                break
        words.append(word)
    env = dict(os.environ, LC_ALL="C")
    done = subprocess.run(words, cwd=root, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=900)
    if done.returncode not in (0, 1):
        raise RuntimeError(f"{command}: exit status {done.returncode}\n{done.stderr}")
    text = done.stdout.replace(os.path.abspath(build) + "/", "build/")
    if bench_build:
        text = text.replace(os.path.abspath(bench_build) + "/", "build-bench/")
    return "".join(line.rstrip() + "\n" for line in text.splitlines())


def excerpt_of(shown, printed):
    """Whether the lines of shown appear in printed in order, "..." skipping any lines."""
    lines = printed.splitlines()
    at = 0
    skip = True  # the excerpt may start anywhere
    for line in shown.splitlines():
        if line.strip() == "...":
            skip = True
            continue
        if skip:
            while at < len(lines) and lines[at] != line:
                at += 1
        if at >= len(lines) or lines[at] != line:
            return False
        at += 1
        skip = False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["check", "update"])
    parser.add_argument("--build", required=True)
    parser.add_argument("--bench-build")
    parser.add_argument("files", nargs="*")
    args = parser.parse_intermixed_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = args.files or doc_files(root)
    drifted = 0
    samples = 0
    unmendable = 0
    for name in files:
        path = os.path.join(root, name)
        with open(path) as f:
            doc = f.read()
        pieces = []
        at = 0
        drifted_here = 0
        for m in MARKER.finditer(doc):
            if "build-bench/" in m.group("command") and not args.bench_build:
                continue
            samples += 1
            kind = m.group("kind")
            printed = run(m.group("command"), root, args.build, args.bench_build)
            shown = m.group("text")
            if kind == "figures vary":
                same = NUMBER.sub("N", printed) == NUMBER.sub("N", shown)
            elif kind == "excerpt":
                same = excerpt_of(shown, printed)
            else:
                same = printed == shown
            pieces.append(doc[at:m.start("text")])
            pieces.append(shown if same or kind == "excerpt" else printed)
            at = m.end("text")
            if not same:
                drifted_here += 1
                if kind == "excerpt":
                    unmendable += 1
                print(f"{name}: the sample of `{m.group('command')}` differs from what it prints:")
                sys.stdout.writelines(difflib.unified_diff(
                    shown.splitlines(True), printed.splitlines(True), "in the doc", "printed"))
        pieces.append(doc[at:])
        drifted += drifted_here
        if args.mode == "update" and drifted_here:
            with open(path, "w") as f:
                f.write("".join(pieces))
    if samples == 0:
        print("no samples found")
        return 1
    if unmendable:
        print(f"{unmendable} excerpts no longer match what is printed: mend them by hand")
        return 1
    if drifted and args.mode == "check":
        print(f"{drifted} of {samples} samples drifted; `cmake --build <build> --target "
              "doc_samples` rewrites them")
        return 1
    print(f"{samples} samples, {drifted} rewritten" if args.mode == "update"
          else f"{samples} samples as printed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
