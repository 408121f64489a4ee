#!/usr/bin/env bash
# Checks the library graph that agent/src/*/CMakeLists.txt write down: every file includes only headers of
# its own library and of the libraries that library links (directly or through them), every source file
# is listed in its folder's CMakeLists.txt, and the links have no circle. Exits 1 naming each fault, 0 when
# there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - agent/src <<'EOF'
import os, re, sys

src = sys.argv[1]
call_re = re.compile(r'\b(qx_library|qx_interface)\(\s*([A-Za-z0-9_]+)([^)]*)\)', re.S)
faults = []

# target -> {"folder", "files" (listed, relative to src), "links", "kind"}
libs = {}
for folder, dirs, files in os.walk(src):
    dirs.sort()
    if "CMakeLists.txt" not in files or folder == src:
        continue
    rel = os.path.relpath(folder, src)
    text = re.sub(r'#[^\n]*', '', open(os.path.join(folder, "CMakeLists.txt")).read())
    for kind, name, body in call_re.findall(text):
        words, section, parts = body.split(), None, {"SOURCES": [], "HEADERS": [], "LINKS": []}
        for w in words:
            if w in parts:
                section = w
            elif section:
                parts[section].append(w)
        listed = parts["SOURCES"] + parts["HEADERS"]
        libs[name] = {"folder": rel, "kind": kind, "links": parts["LINKS"],
                      "files": [os.path.normpath(os.path.join(rel, f)) for f in listed]}

folders = {lib["folder"] for lib in libs.values()}

def library_folder(path):
    """The deepest folder with a library that holds path."""
    d = os.path.dirname(path)
    while d and d not in folders:
        d = os.path.dirname(d)
    return d or None

# Owner of each file: a header listed by an interface belongs to it; every other file to the folder's
# library.
owner = {}
for name, lib in libs.items():
    if lib["kind"] == "qx_interface":
        for f in lib["files"]:
            owner[f] = name
folder_library = {lib["folder"]: name for name, lib in libs.items() if lib["kind"] == "qx_library"}
all_files = []
for folder, dirs, files in os.walk(src):
    for f in files:
        if f.endswith((".h", ".cpp")):
            path = os.path.relpath(os.path.join(folder, f), src)
            all_files.append(path)
            if path in owner:
                continue
            lf = library_folder(path)
            if lf is None:
                owner[path] = "quorvex_agent" if path == "main.cpp" else None
            else:
                owner[path] = folder_library.get(lf)
libs["quorvex_agent"] = {"folder": "", "kind": "executable", "links": ["qx_agent"], "files": ["main.cpp"]}

for name, lib in libs.items():
    for link in lib["links"]:
        if link.startswith("qx_") and link not in libs:
            faults.append(f"{name}: links {link}, which no CMakeLists.txt defines")
    for f in lib["files"]:
        if not os.path.exists(os.path.join(src, f)):
            faults.append(f"{name}: lists {f}, which does not exist")

for path in sorted(all_files):
    if owner[path] is None:
        faults.append(f"{path}: lies in no library's folder")
    elif path.endswith(".cpp") and path not in libs[owner[path]]["files"]:
        faults.append(f"{path}: not listed in the SOURCES of {owner[path]}")

# Link circles, then each library's reach: itself and every library below it.
def reach_of(name, trail=()):
    if name in trail:
        faults.append("link circle: " + " -> ".join(trail[trail.index(name):] + (name,)))
        return set()
    seen = {name}
    for link in libs.get(name, {"links": []})["links"]:
        if link in libs:
            seen |= reach_of(link, trail + (name,))
    return seen

reach = {name: reach_of(name) for name in libs}

include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
for path in sorted(all_files):
    lib = owner[path]
    if lib is None:
        continue
    for inc in include_re.findall(open(os.path.join(src, path)).read()):
        target = os.path.normpath(inc)
        if not os.path.exists(os.path.join(src, target)):
            faults.append(f'{path}: includes "{inc}", which is not under agent/src')
            continue
        other = owner.get(target)
        if other is not None and other not in reach[lib]:
            faults.append(f'{path}: includes "{inc}" of {other}, which {lib} does not link')

for fault in dict.fromkeys(faults):
    print(fault)
sys.exit(1 if faults else 0)
EOF
