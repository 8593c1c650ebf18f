#!/usr/bin/env python3
"""gcovr as `make coverage` runs it (arguments as gcovr's).

One change: where two builds of a source file hold the same function on different lines (a
function whose line depends on the world it is compiled for), Debian 12's gcovr 5.2 stops on an
assertion; newer gcovr merges them (--merge-mode-functions). Here they are merged as gcovr
merges the functions of one build: the counts add up and the later line is kept. Line and
branch figures are not affected; each such function is named on stderr.
"""
import sys

import gcovr.merging as merging

_merge_function = merging.merge_function


def merge_function(left, right, options=merging.DEFAULT_MERGE_OPTIONS):
    if left.lineno != right.lineno:
        print("coverage-gcovr.py: function %s on lines %d and %d, merged" %
              (left.name, left.lineno, right.lineno), file=sys.stderr)
        options = merging.MergeOptions(ignore_function_lineno=True)
    return _merge_function(left, right, options)


merging.merge_function = merge_function

from gcovr.__main__ import main  # noqa: E402 (after the change above)

sys.exit(main())
