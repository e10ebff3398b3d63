#!/usr/bin/env python3
"""Checks the includes of the shell's sources against its layers.

    check_layers.py SRC_DIR

Fails (exit 1, one line per offence) when
  - a file includes a higher layer: common < app_config < platform <
    diagnostics < backend, engine < commands < lib; backend and engine are
    peers and include neither each other; lib may include every layer;
  - a file outside platform/ includes a GTK, WebKit, GLib/GIO, X11 or
    POSIX/Linux header, or a platform header other than the public ones
    (platform/*.h, platform/os/*.h, platform/plugins/plugins.h);
  - a public header (one outside platform/, or a platform header that code
    outside platform/ reaches) includes a third-party header other than
    nlohmann/json, the value type the layers share;
  - folders include each other, directly or round a loop (webkitgtk/ and
    plugins/, say); a folder that wires the implementation below it (platform/
    choosing webkitgtk/) is not such a loop.
"""

import pathlib
import re
import sys

RANKS = {
    "common": 0,
    "app_config": 1,
    "platform": 2,
    "diagnostics": 3,
    "backend": 4,
    "engine": 4,
    "commands": 5,
    "lib": 6,
}

# Headers only the platform layer may include: the desktop libraries and the
# operating system's own interfaces.
SYSTEM_HEADER = re.compile(
    r"^(gtk|gdk|gdk-pixbuf|gio|glib|gobject|webkit2?|JavaScriptCore|jsc|libsoup|libnotify|X11"
    r"|sys|netinet|arpa|net|linux|asm|bits)/"
    r"|^(glib[-a-z]*|gio[-a-z]*|gtk[-a-z]*|unistd|fcntl|pthread|signal|poll|dirent|spawn|netdb"
    r"|termios|dlfcn|execinfo|pwd|grp|sched|semaphore|syslog|wait|ifaddrs|libgen|fnmatch|glob"
    r"|ucontext|utime|strings|err|syscall|features)\.h$"
)

# Third-party headers a public header may carry.
SHARED_THIRD_PARTY = ("nlohmann/json.hpp", "nlohmann/json_fwd.hpp")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def includes(path):
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1) == "<", match.group(2)


def is_standard(header):
    # The C++ library's own headers have neither a folder nor an extension.
    return "/" not in header and "." not in header


def is_public_platform_header(header):
    parts = header.split("/")
    return (
        len(parts) == 2
        or (len(parts) == 3 and parts[1] == "os")
        or header == "platform/plugins/plugins.h"
    )


def folder_loops(src, files):
    """The loops of folders including each other, each as one include per step."""
    steps = {}  # (from folder, to folder) -> the first include that makes the step
    for path in files:
        folder = path.parent.relative_to(src).as_posix()
        for number, angled, header in includes(path):
            target = header.rsplit("/", 1)[0] if "/" in header else ""
            if angled or not (src / header).is_file() or target == folder:
                continue
            if target.startswith(folder + "/"):
                continue  # a folder wiring what lies below it
            steps.setdefault((folder, target), f'{path.relative_to(src)}:{number}: "{header}"')
    graph = {}
    for a, b in steps:
        graph.setdefault(a, set()).add(b)

    # Tarjan's strongly connected components; a component of two or more
    # folders is a loop.
    index, low, on_stack, stack, loops = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                loops.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    problems = []
    for loop in loops:
        members = set(loop)
        for (a, b), where in sorted(steps.items()):
            if a in members and b in members:
                problems.append(f"{where}: {a}/ and {b}/ include each other ({', '.join(loop)})")
    return problems


def main(src):
    src = pathlib.Path(src)
    files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp") and p.is_file())
    problems = []
    reached = set()  # platform headers that code outside platform/ includes

    for path in files:
        rel = path.relative_to(src)
        layer = rel.parts[0]
        if layer not in RANKS:
            continue
        for number, angled, header in includes(path):
            where = f"{rel}:{number}"
            if angled:
                if layer != "platform" and SYSTEM_HEADER.search(header):
                    problems.append(
                        f"{where}: <{header}> is the platform layer's to include "
                        "(GTK, WebKit, GLib, X11 and the operating system's headers)"
                    )
                continue
            target = header.split("/")[0]
            if target not in RANKS or target == layer:
                continue
            if RANKS[target] > RANKS[layer] and layer != "lib":
                problems.append(f'{where}: "{header}" is a higher layer than {layer}')
            elif RANKS[target] == RANKS[layer]:
                problems.append(f'{where}: "{header}": {layer} and {target} include neither each other')
            if target == "platform" and layer != "platform":
                if is_public_platform_header(header):
                    reached.add(header)
                else:
                    problems.append(
                        f'{where}: "{header}" is inside the platform layer; the shell '
                        "uses platform/*.h, platform/os/*.h and platform/plugins/plugins.h"
                    )

    # The platform headers that the public ones include are public too.
    pending = list(reached)
    while pending:
        header = src / pending.pop()
        if not header.is_file():
            continue
        for _, angled, included in includes(header):
            if not angled and included.startswith("platform/") and included not in reached:
                reached.add(included)
                pending.append(included)

    for path in files:
        rel = path.relative_to(src)
        if path.suffix != ".h" or rel.parts[0] not in RANKS:
            continue
        if rel.parts[0] == "platform" and rel.as_posix() not in reached:
            continue
        for number, angled, header in includes(path):
            if angled and not is_standard(header) and header not in SHARED_THIRD_PARTY:
                problems.append(
                    f"{rel}:{number}: public header includes <{header}>; keep it in the .cpp"
                )

    problems += folder_loops(src, files)

    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layers")
        return 1
    print(f"{len(files)} files checked")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
