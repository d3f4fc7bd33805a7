#!/usr/bin/env python3
"""build-cost.py BUILD_DIR [--top N]: what a build spent its time on, from ninja's log.

Sums the step time of the last build of every output per target (the CMake target folder an object or
binary belongs to) and lists the costliest compile and link steps. Step times are wall seconds per step,
so with several jobs at once they add up to more than the build's wall time.
"""
import collections
import re
import sys


def read_log(path):
    steps = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            start, end, _, output, _ = parts
            steps[output] = (int(end) - int(start)) / 1000.0  # the newest entry wins
    return steps


def target_of(output):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if m:
        return m.group(1)
    return output.rsplit("/", 1)[-1]


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    top = 20
    if "--top" in args:
        i = args.index("--top")
        top = int(args[i + 1])
        del args[i:i + 2]
    steps = read_log(args[0] + "/.ninja_log")
    compile_s = sum(t for o, t in steps.items() if o.endswith(".o"))
    link_s = sum(t for o, t in steps.items() if not o.endswith(".o"))
    print(f"steps: {len(steps)}; compile {compile_s / 60:.1f} min, link and other {link_s / 60:.1f} min")
    per_target = collections.Counter()
    for o, t in steps.items():
        per_target[target_of(o)] += t
    print(f"\ncostliest targets (step seconds):")
    for name, t in per_target.most_common(top):
        print(f"{t:8.1f}  {name}")
    print(f"\ncostliest steps (seconds):")
    for o, t in sorted(steps.items(), key=lambda x: -x[1])[:top]:
        print(f"{t:8.1f}  {o}")


if __name__ == "__main__":
    main()
