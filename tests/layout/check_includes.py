#!/usr/bin/env python3
"""Checks that no source folder includes one listed above it.

Folders are layered: each may include itself and the ones below it, never
the ones above, so the dependency order stays readable from the tree.
"""
import pathlib
import re
import sys

# Highest first.
LAYERS = [
    "app",
    "server",
    "peplink",
    "srt_relay",
    "srt_relay/telemetry",
    "srt",
    "config",
    "platform",
    "common",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path: str):
    """The deepest listed folder that holds path, or None."""
    best = None
    for name in LAYERS:
        if path == name or path.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".cpp", ".hpp"):
            continue
        rel = file.relative_to(src).as_posix()
        if "/" not in rel:
            if rel != "main.cpp":
                problems.append(f"{rel}: only main.cpp belongs at the top of src/")
            continue
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: not in a known folder")
            continue
        for target in INCLUDE.findall(file.read_text(encoding="utf-8")):
            other = layer_of(target)
            if other is None:
                if (src / target).exists():
                    problems.append(f"{rel}: includes {target}, which is in no known folder")
                continue
            if rank[other] < rank[own]:
                problems.append(f"{rel}: includes {target} ({other} is above {own})")
    for p in problems:
        print(p)
    print(f"{len(problems)} layering problem(s)" if problems else "layering ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
