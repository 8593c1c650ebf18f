#!/usr/bin/env python3
"""Every line that no run reached and every line with a branch not taken, of the files under one
folder, from the Cobertura XML that `make coverage` writes: the list that docs/coverage.md
accounts for, line by line.

    coverage-missed.py <cobertura.xml> <source root> <folder, e.g. firmware/>

One line each: file:line, "line" (not run) and/or "branches taken/total", the source text.
"""
import os
import sys
import xml.etree.ElementTree as ElementTree


def main():
    cobertura, root, folder = sys.argv[1], sys.argv[2], sys.argv[3]
    missed = []
    for cls in ElementTree.parse(cobertura).iter("class"):
        filename = cls.get("filename")
        if not filename.startswith(folder):
            continue
        for line in cls.iter("line"):
            number = int(line.get("number"))
            run = int(line.get("hits")) != 0
            taken = None
            if line.get("branch") == "true":
                # "83% (5/6)": branches taken of those counted on the line
                taken = line.get("condition-coverage").split("(")[1].rstrip(")")
                covered, total = taken.split("/")
                if covered == total:
                    taken = None
            if not run:
                missed.append((filename, number, "line" + (", branches " + taken if taken else "")))
            elif taken:
                missed.append((filename, number, "branches " + taken))
    sources = {}
    for filename, number, what in sorted(set(missed)):
        if filename not in sources:
            with open(os.path.join(root, filename), errors="replace") as f:
                sources[filename] = f.read().splitlines()
        text = sources[filename][number - 1].strip() if number <= len(sources[filename]) else ""
        print("%s:%d  %-22s %s" % (filename, number, what, text))


if __name__ == "__main__":
    main()
