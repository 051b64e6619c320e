#!/usr/bin/env python3
"""Lists what a ctest run skipped, from the JUnit file ctest wrote.

    scripts/ctest-skips.py JUNIT.xml [--strict]

A test counts as skipped when ctest skipped it (its SKIP_RETURN_CODE) or when
its output shows a GoogleTest case skipped with GTEST_SKIP ("[  SKIPPED ]").
Prints one line per skipped test with the reason its output gives. With
--strict (CI), any skip is a failure: exit 1. A missing or unreadable file is
exit 2: a run that cannot say what it ran is not a green run.
"""
import re
import sys
import xml.etree.ElementTree as ET


def reason_of(output: str) -> str:
    # Our scripts print "<name>: SKIPPED: <why>"; GoogleTest prints the
    # message of GTEST_SKIP on the line after "<file>:<line>: Skipped".
    for pattern in (r"SKIPPED: (.+)", r"Skipped\s*\n\s*(.+)"):
        m = re.search(pattern, output)
        if m and m.group(1).strip():
            return m.group(1).strip()[:200]
    return "no reason printed"


def main() -> int:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    strict = "--strict" in sys.argv[1:]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    try:
        root = ET.parse(args[0]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"ctest-skips: cannot read {args[0]}: {e}", file=sys.stderr)
        return 2

    skipped = []
    ran = 0
    for case in root.iter("testcase"):
        ran += 1
        name = case.get("name", "?")
        out = "".join(e.text or "" for e in case.iter("system-out"))
        status = case.get("status", "")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped.append((name, reason_of(out)))
        elif "[  SKIPPED ]" in out:
            cases = re.findall(r"\[  SKIPPED \] (\S+)", out)
            cases = sorted(set(c for c in cases if "." in c))
            skipped.append((f"{name} ({', '.join(cases) or 'some cases'})", reason_of(out)))

    if not skipped:
        print(f"ctest-skips: {ran} tests, none skipped")
        return 0
    print(f"ctest-skips: {len(skipped)} of {ran} tests skipped something:")
    for name, why in skipped:
        print(f"  {name}: {why}")
    if strict:
        print("ctest-skips: on CI every suite must run; a skip fails the run")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
