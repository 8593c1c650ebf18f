#!/usr/bin/env python3
"""The samples of printed output in the docs, produced by the tools themselves.

A sample is a fenced block right after a marker that names the command printing it:

    <!-- output of: build/bin/fvtool list --base 0xFFFE0000 build/firmware/Pei.fv -->
    <!-- output of (figures vary): build/bin/boardsim bench --boots 20 -->

The command runs from the source tree (no shell: its words as they stand), with `build/` and
`build-bench/` at the start of a word standing for the build folder given. `check` compares
each block with what its command prints now (for "figures vary", with every number masked:
the wording and the lines are checked, host-time figures are not) and lists the samples that
drifted; `update` rewrites them.

    doc-samples.py check|update --build <folder> [--only <file.md>] [files...]
"""
import argparse
import difflib
import os
import re
import shlex
import subprocess
import sys

MARKER = re.compile(
    r"<!-- output of( \(figures vary\))?: (?P<command>.+?) -->\n"
    r"(?P<fence>```[a-z]*\n)(?P<text>.*?)```\n",
    re.S)
NUMBER = re.compile(r"0x[0-9A-Fa-f]+|\d+(?:\.\d+)?")
DEFAULT_FILES = ["README.md", "boards/README.md", "tools/boardsim/README.md"]


def doc_files(root):
    files = [f for f in DEFAULT_FILES if os.path.exists(os.path.join(root, f))]
    docs = os.path.join(root, "docs")
    files += sorted("docs/" + f for f in os.listdir(docs) if f.endswith(".md"))
    return files


def run(command, root, build):
    words = []
    for word in shlex.split(command):
        for prefix in ("build-bench/", "build/"):
            if word.startswith(prefix):
                word = os.path.join(build, word[len(prefix):])
                break
        words.append(word)
    env = dict(os.environ, LC_ALL="C")
    done = subprocess.run(words, cwd=root, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=900)
    if done.returncode not in (0, 1):
        raise RuntimeError(f"{command}: exit status {done.returncode}\n{done.stderr}")
    text = done.stdout.replace(os.path.abspath(build) + "/", "build/")
    return "".join(line.rstrip() + "\n" for line in text.splitlines())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["check", "update"])
    parser.add_argument("--build", required=True)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = args.files or doc_files(root)
    drifted = 0
    samples = 0
    for name in files:
        path = os.path.join(root, name)
        with open(path) as f:
            doc = f.read()
        pieces = []
        at = 0
        drifted_here = 0
        for m in MARKER.finditer(doc):
            samples += 1
            vary = m.group(1) is not None
            printed = run(m.group("command"), root, args.build)
            shown = m.group("text")
            same = (NUMBER.sub("N", printed) == NUMBER.sub("N", shown)) if vary \
                else printed == shown
            pieces.append(doc[at:m.start("text")])
            pieces.append(shown if same else printed)
            at = m.end("text")
            if not same:
                drifted_here += 1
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
    if drifted and args.mode == "check":
        print(f"{drifted} of {samples} samples drifted; `cmake --build <build> --target "
              "doc_samples` rewrites them")
        return 1
    print(f"{samples} samples, {drifted} rewritten" if args.mode == "update"
          else f"{samples} samples as printed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
