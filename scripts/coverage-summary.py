#!/usr/bin/env python3
"""The coverage summary: gcovr's per-file JSON summary grouped by area (firmware/, host/, lib/,
tools/) and by module, printed on one screen, with a per-file table written beside it.

    coverage-summary.py <gcovr --json-summary file> <per-file table to write>
"""
import json
import sys
from collections import OrderedDict

# The firmware folders under the names the team uses for them.
FIRMWARE_NAMES = {
    "pch_early_init": "PchEarlyInit",
    "sa_early_init": "SaEarlyInit",
    "fbo_data_smm": "FboDataSmm",
    "var_defaults": "VarDefaultsProvider",
    "port_exclusion": "PortExclusionList",
    "chipset_access": "chipset_access (library)",
    "dxe_support": "dxe_support (library)",
    "include": "include (shared headers)",
}
AREAS = ("firmware", "host", "lib", "tools")


def percent(covered, total):
    return "    -  " if total == 0 else "%6.1f%%" % (100.0 * covered / total)


class Tally:
    def __init__(self):
        self.lines = self.lines_hit = self.branches = self.branches_hit = self.files = 0

    def add(self, f):
        self.files += 1
        self.lines += f["line_total"]
        self.lines_hit += f["line_covered"]
        self.branches += f["branch_total"]
        self.branches_hit += f["branch_covered"]

    def row(self, name):
        return "  %-32s %4d %7s %6d/%-6d %7s %6d/%-6d" % (
            name, self.files, percent(self.lines_hit, self.lines), self.lines_hit, self.lines,
            percent(self.branches_hit, self.branches), self.branches_hit, self.branches)


def module_of(filename):
    parts = filename.split("/")
    area = parts[0]
    if len(parts) < 3:
        return area, area
    if area == "firmware":
        return area, FIRMWARE_NAMES.get(parts[1], parts[1])
    return area, parts[1]


def main():
    summary_file, table_file = sys.argv[1], sys.argv[2]
    with open(summary_file) as f:
        files = json.load(f)["files"]
    areas = OrderedDict((a, Tally()) for a in AREAS)
    modules = OrderedDict()
    header = "  %-32s %4s %7s %13s %7s %13s" % ("", "files", "lines", "", "branches", "")
    with open(table_file, "w") as table:
        table.write("%-64s %7s %13s %7s %13s\n" % ("file", "lines", "", "branches", ""))
        for f in sorted(files, key=lambda f: f["filename"]):
            area, module = module_of(f["filename"])
            if area not in areas:
                continue
            areas[area].add(f)
            modules.setdefault(area, OrderedDict()).setdefault(module, Tally()).add(f)
            table.write("%-64s %7s %6d/%-6d %7s %6d/%-6d\n" % (
                f["filename"], percent(f["line_covered"], f["line_total"]), f["line_covered"],
                f["line_total"], percent(f["branch_covered"], f["branch_total"]),
                f["branch_covered"], f["branch_total"]))
    print("coverage (lines and branches reached by make test's suites and a boot of every "
          "board and scenario)")
    print(header)
    for area in AREAS:
        print(areas[area].row(area + "/"))
        for name, tally in sorted(modules.get(area, {}).items(), key=lambda m: m[0].lower()):
            if area == "firmware":
                print(tally.row("  " + name))
    print("  host/, lib/ and tools/ by folder:")
    for area in ("host", "lib", "tools"):
        line = []
        for name, tally in sorted(modules.get(area, {}).items()):
            line.append("%s/%s %s" % (area, name, percent(tally.lines_hit, tally.lines).strip()))
        for i in range(0, len(line), 5):
            print("    " + ",  ".join(line[i:i + 5]))


if __name__ == "__main__":
    main()
