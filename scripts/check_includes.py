#!/usr/bin/env python3
# Checks the library graph of the whole tree and that every file keeps to it. Exits 1 naming each fault,
# one line each, 0 when there is none.
#
# agent/src: the libraries that agent/src/*/CMakeLists.txt write down. Every file includes only headers of
#   its own library and of the libraries that library links (directly or through them), every source file
#   is listed in its folder's CMakeLists.txt, and the links have no circle.
# agent/tests: a test folder agent/tests/<path> holds the tests of the library of agent/src/<path>; its files
#   include headers of that library and of what it links, the test support code (agent/tests/support, which
#   itself sees only qx_foundation), the fakes of those libraries and the test headers of their test
#   folders. A fake (agent/tests/fakes, a header and its source taken together) belongs to the highest
#   library it includes, and in a layer subfolder it includes only what that layer may. The tests of the
#   whole program (agent/tests/e2e, agent/tests/agent) include anything. A library of the tests' own (the
#   support code, the fakes, the end-to-end support) includes what it links and lists only files within
#   it; a test program links nothing above the library it tests.
# agent/bench, agent/fuzz: a file includes headers of what its CMake target links, directly or through it;
#   a header with no target of its own needs what it includes.
# Everywhere: an include is "path" or <path> (a <path> that names a file of agent/src or agent/tests, or
#   starts with one of their folders, is judged as "path" is), never through a macro, and its path has no
#   ".." and is not absolute. The sources are .h and .cpp files, and nothing under the four folders is a
#   symbolic link; a library's links are the LINKS of its qx_library or qx_interface, never another call.
#
# Usage: check_includes.py [ROOT]; ROOT is the checkout to read (the one holding this script by default).
import os, re, sys

os.chdir(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

SRC, TESTS, BENCH, FUZZ = "agent/src", "agent/tests", "agent/bench", "agent/fuzz"
WHOLE_PROGRAM_TESTS = ("agent/tests/e2e", "agent/tests/agent")
SUPPORT, FAKES = "agent/tests/support", "agent/tests/fakes"
ROOTS = (SRC, TESTS, BENCH, FUZZ)
HOUSE_EXTENSIONS = (".h", ".cpp")
# The other names a C or C++ source goes by: such a file is read like the others and refused by its name.
OTHER_EXTENSIONS = (".hpp", ".hh", ".hxx", ".h++", ".inc", ".inl", ".ipp", ".tpp", ".tcc", ".cc", ".cxx",
                    ".c++", ".cp", ".c", ".ixx", ".cppm")
faults = []

# Without these the graph cannot be read at all: say which is missing rather than fail half-way.
for needed in (f for root in ROOTS for f in (root, root + "/CMakeLists.txt")):
    if not os.path.exists(needed):
        print(f"check_includes: {needed} is missing, so the library graph cannot be read")
        sys.exit(1)


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def is_source(name):
    return name.lower().endswith(HOUSE_EXTENSIONS + OTHER_EXTENSIONS)


def source_files(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            if is_source(f):
                found.append(os.path.join(folder, f))
    return found


# A symbolic link is not walked into (nor would a build see the same file twice under one name), and a
# source named other than .h or .cpp escapes the rules written for those: both are refused by name.
for root in ROOTS:
    for folder, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            if os.path.islink(path):
                faults.append(f"{path}: a symbolic link; the sources are real files and folders")
            elif name in files and is_source(name) and not name.endswith(HOUSE_EXTENSIONS):
                extension = os.path.splitext(name)[1]
                faults.append(f"{path}: a C++ source named {extension}; the sources are .h and .cpp")


def stem(path):
    return os.path.splitext(path)[0]


def cmake_calls(path):
    """(command, [words]) of every call in a CMakeLists.txt, comments and quotes dropped."""
    text = re.sub(r'#[^\n]*', '', open(path).read())
    return [(name.lower(), re.sub(r'"', ' ', body).split())
            for name, body in re.findall(r'\b([A-Za-z_]+)\(([^()]*)\)', text, re.S)]


def sections(words, keys):
    parts, section = {k: [] for k in keys}, None
    for w in words:
        if w in parts:
            section = w
        elif section:
            parts[section].append(w)
    return parts


def our_targets(words):
    return [w for w in words if w.startswith("qx_")]


# ---- The libraries of agent/src. ----
# target -> {"folder", "files" (listed, repository paths), "links", "kind"}
libs = {}
for path in sorted(os.path.join(d, "CMakeLists.txt") for d, _, fs in os.walk(SRC) if "CMakeLists.txt" in fs):
    folder = os.path.dirname(path)
    if folder == SRC:
        continue
    for kind, words in cmake_calls(path):
        if kind not in ("qx_library", "qx_interface"):
            continue
        parts = sections(words[1:], ("SOURCES", "HEADERS", "LINKS"))
        libs[words[0]] = {"folder": folder, "kind": kind, "links": parts["LINKS"],
                          "files": [os.path.normpath(os.path.join(folder, f))
                                    for f in parts["SOURCES"] + parts["HEADERS"]]}
libs["quorvex_agent"] = {"folder": SRC, "kind": "executable", "links": ["qx_agent"],
                         "files": [SRC + "/main.cpp"]}

# A link made outside LINKS would not be seen here, so the circle and layer checks would miss it: such a
# call is refused. The root's helper functions link their "${target}", and the executable links qx_agent.
LINKING = ("target_link_libraries", "link_libraries", "add_dependencies")
link_property_re = re.compile(r'\w*LINK\w*LIBRARIES\w*|MANUALLY_ADDED_DEPENDENCIES')
for path in sorted(os.path.join(d, "CMakeLists.txt") for d, _, fs in os.walk(SRC) if "CMakeLists.txt" in fs):
    for command, words in cmake_calls(path):
        if os.path.dirname(path) == SRC and command == "target_link_libraries" and words and (
                words[0] == "${target}" or words == ["quorvex_agent", "PRIVATE", "qx_agent"]):
            continue
        if command in LINKING or any(link_property_re.fullmatch(w.upper()) for w in words):
            faults.append(f"{path}: {command}({' '.join(words[:1])} ...) links outside LINKS; a library's links "
                          "belong in the LINKS of its qx_library or qx_interface")
src_libs = set(libs)
library_folders = {lib["folder"]: name for name, lib in libs.items() if lib["kind"] == "qx_library"}


def library_of_folder(folder):
    """The library of the deepest folder with one that holds `folder` (a path below agent/src)."""
    d = folder
    while d and d != SRC and d not in library_folders:
        d = os.path.dirname(d)
    return library_folders.get(d)


# Owner of each file of agent/src: a header listed by an interface belongs to it; every other file to the
# library of its folder.
src_files = source_files(SRC)
owner = {}
for name, lib in libs.items():
    if lib["kind"] == "qx_interface":
        for f in lib["files"]:
            owner[f] = name
for path in src_files:
    if path not in owner:
        owner[path] = "quorvex_agent" if path == SRC + "/main.cpp" else library_of_folder(os.path.dirname(path))

# ---- The targets of agent/tests, agent/bench and agent/fuzz. ----
# The helper functions of those CMakeLists.txt are read as they are written there: qx_add_tests(<program>
# <folder> [EXCLUDE ...] [LINKS ...]) links qx_test_support, qx_add_layer_tests(<name> <link>...) is
# qx_add_tests(<name>_tests <name> LINKS qx_<name> <link>...), qx_add_bench(<name> LINKS ...) builds
# <name>.cpp, qx_add_fuzzer(<name> LINKS ...) builds <name>.cpp with qx_fuzz_support, and
# qx_header_fakes(<target> LAYER <library> HEADERS ...) is a header-only library of fakes linking <library>
# and qx_test_support.
test_libs = {}     # library target -> {"files", "links", "cmake"}
programs = {}      # program -> {"files", "links", "folder" (its tests' folder, if any), "cmake"}
for root in (TESTS, BENCH, FUZZ):
    cmake = os.path.join(root, "CMakeLists.txt")
    if not os.path.exists(cmake):
        continue
    for command, words in cmake_calls(cmake):
        if not words or words[0].startswith("$"):
            continue
        name, rest = words[0], words[1:]
        files = [os.path.normpath(os.path.join(root, w)) for w in rest if w.endswith((".h", ".cpp"))
                 and not w.startswith("$")]
        if command == "add_library":
            test_libs[name] = {"files": files, "links": [], "cmake": cmake}
        elif command == "add_executable":
            programs[name] = {"files": files, "links": [], "folder": None, "cmake": cmake}
        elif command == "target_sources" and name in test_libs:
            test_libs[name]["files"] += files
        elif command == "target_link_libraries":
            target = test_libs.get(name) or programs.get(name)
            if target is not None:
                target["links"] += our_targets(rest)
        elif command in ("qx_add_tests", "qx_add_layer_tests"):
            if command == "qx_add_layer_tests":
                name, folder, links = name + "_tests", name, ["qx_" + name] + our_targets(rest)
            else:
                folder, links = rest[0], our_targets(sections(rest[1:], ("EXCLUDE", "LINKS"))["LINKS"])
            programs[name] = {"files": [], "links": ["qx_test_support"] + links,
                              "folder": os.path.join(root, folder), "cmake": cmake}
        elif command == "qx_header_fakes":
            parts = sections(rest, ("LAYER", "HEADERS"))
            test_libs[name] = {"files": [os.path.join(root, f) for f in parts["HEADERS"]],
                               "links": our_targets(parts["LAYER"]) + ["qx_test_support"], "cmake": cmake}
        elif command in ("qx_add_bench", "qx_add_fuzzer"):
            links = our_targets(sections(rest, ("LINKS",))["LINKS"])
            if command == "qx_add_fuzzer":
                links = ["qx_fuzz_support"] + links
            programs[name] = {"files": [os.path.join(root, name + ".cpp")], "links": links, "folder": None,
                              "cmake": cmake}

graph = {name: lib["links"] for name, lib in libs.items()}
graph.update({name: t["links"] for name, t in test_libs.items()})
graph.update({name: p["links"] for name, p in programs.items()})

for name, lib in libs.items():
    for link in lib["links"]:
        if link.startswith("qx_") and link not in graph:
            faults.append(f"{name}: links {link}, which no CMakeLists.txt defines")
    for f in lib["files"]:
        if not os.path.exists(f):
            faults.append(f"{name}: lists {f}, which does not exist")
for name, target in list(test_libs.items()) + list(programs.items()):
    for link in target["links"]:
        if link not in graph:
            faults.append(f"{target['cmake']}: {name} links {link}, which no CMakeLists.txt defines")
    for f in target["files"]:
        if not os.path.exists(f):
            faults.append(f"{target['cmake']}: {name} lists {f}, which does not exist")

for path in src_files:
    if owner[path] is None:
        faults.append(f"{path}: lies in no library's folder")
    elif path.endswith(".cpp") and path not in libs[owner[path]]["files"]:
        faults.append(f"{path}: not listed in the SOURCES of {owner[path]}")


# Link circles, then each target's reach: itself and every target below it.
def reach_of(name, trail=()):
    if name in trail:
        faults.append("link circle: " + " -> ".join(trail[trail.index(name):] + (name,)))
        return set()
    seen = {name}
    for link in graph.get(name, []):
        if link in graph:
            seen |= reach_of(link, trail + (name,))
    return seen


for needed in ("qx_foundation", "qx_test_support"):
    if needed not in graph:
        print(f"check_includes: no CMakeLists.txt defines {needed}, so the library graph cannot be read")
        sys.exit(1)
reach = {name: reach_of(name) for name in graph}
EVERYTHING = set(graph)

# ---- Includes: where each one leads. ----
# The text a directive is read from: spliced lines joined, each comment a space, literals that could hide
# a "//", "/*" or a line starting with "#" set aside, as the compiler reads them.
splice_re = re.compile(r'\\[ \t]*\r?\n')
lexeme_re = re.compile(r'(?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))'
                       r'|(?P<raw>(?<!\w)(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s]{0,16})\(.*?\)(?P=delimiter)")'
                       r'|"(?:\\.|[^"\\\n])*"'
                       r'|(?:(?<![\w\'])|\b(?:u8|[uUL]))\'(?:\\.|[^\'\\\n])*\'', re.S)
directive_re = re.compile(r'^[ \t]*(?:#|%:)[ \t]*(include|include_next|import)(?!\w)[ \t]*(.*)$', re.M)
PROJECT_FOLDERS = {e for root in (SRC, TESTS) for e in os.listdir(root) if os.path.isdir(os.path.join(root, e))}
parsed = {}


def directive_text(path):
    text = splice_re.sub("", open(path, encoding="utf-8", errors="replace").read())
    return lexeme_re.sub(lambda m: " " if m.group("comment") else '""' if m.group("raw") else m.group(0), text)


def includes(path):
    """The project headers a file includes: every "path", and every <path> that names a file of agent/src
    or agent/tests, starts with one of their folders, or (benchmarks, fuzz targets) lies beside the file."""
    if path not in parsed:
        found = []
        for directive, operand in directive_re.findall(directive_text(path)):
            quoted, angled = re.match(r'"([^"]+)"', operand), re.match(r'<([^>]+)>', operand)
            if quoted:
                found.append(quoted.group(1))
            elif angled:
                inc = angled.group(1)
                beside = (under(path, BENCH) or under(path, FUZZ)) and os.path.exists(
                    os.path.join(os.path.dirname(path), inc))
                if (inc.split("/")[0] in PROJECT_FOLDERS or beside
                        or any(os.path.exists(os.path.join(root, inc)) for root in (SRC, TESTS))):
                    found.append(inc)
            else:
                faults.append(f"{path}: #{directive} {operand.strip()}: an include names its header as \"path\" "
                              "or <path>, never through a macro")
        parsed[path] = found
    return parsed[path]


def climbs(inc):
    return os.path.isabs(inc) or ".." in inc.split("/")


def resolve(path, inc):
    """The file an include names, or None. agent/src includes are rooted at agent/src; the tests' at
    agent/src or agent/tests; the benchmarks and fuzz targets may also name a file beside them."""
    if climbs(inc):
        return None
    if under(path, SRC):
        target = os.path.normpath(os.path.join(SRC, inc))
        return target if os.path.exists(target) else None
    if under(path, BENCH) or under(path, FUZZ):
        beside = os.path.normpath(os.path.join(os.path.dirname(path), inc))
        if os.path.exists(beside):
            return beside
    found = [p for p in (os.path.normpath(os.path.join(root, inc)) for root in (SRC, TESTS)) if os.path.exists(p)]
    if len(found) > 1:
        faults.append(f'{path}: includes "{inc}", which names both {found[0]} and {found[1]}')
    return found[0] if found else None


# ---- What each file of the tests, benchmarks and fuzz targets is. ----
# A rule per file: "who" names it in a fault, "may" is the set of targets it may include headers of (None:
# anything), and "needs" what including it takes.
rules = {}
target_of_file = {}
for name, target in list(test_libs.items()) + list(programs.items()):
    for f in target["files"]:
        target_of_file.setdefault(f, name)
        if f.endswith(".cpp"):
            target_of_file.setdefault(stem(f) + ".h", name)


def layer_rule(library, who):
    allowed = reach[library] | reach["qx_test_support"]
    return {"who": who, "may": allowed, "needs": allowed}


def fake_units():
    """The fakes, a header and its source as one: unit stem -> [files]."""
    units = {}
    for path in source_files(FAKES):
        units.setdefault(stem(path), []).append(path)
    return units


def highest(names):
    """The one of `names` whose reach holds all the others, or None."""
    tops = [n for n in names if all(m in reach[n] for m in names)]
    return tops[0] if tops else None


# Fakes: the layer from the agent/src headers they include.
for unit, files in fake_units().items():
    included = set()
    for f in files:
        for inc in includes(f):
            target = resolve(f, inc)
            if target is not None and under(target, SRC) and owner.get(target):
                included.add(owner[target])
    layer = highest(included) if included else "qx_foundation"
    if layer is None:
        faults.append(f"{files[0]}: includes headers of {', '.join(sorted(included))}, none of which links "
                      "all the others, so the fake belongs to no one library")
        layer = "qx_foundation"
    folder_library = None
    if os.path.dirname(unit) != FAKES:
        folder_library = library_of_folder(SRC + os.path.dirname(unit)[len(FAKES):])
        if folder_library is None:
            faults.append(f"{files[0]}: lies in fakes/{os.path.relpath(os.path.dirname(unit), FAKES)}, "
                          "which names no library")
    for f in files:
        rule = layer_rule(folder_library or layer, f"the fakes of {folder_library or layer}")
        rule["needs"] = layer_rule(layer, "")["needs"]
        rule["label"] = f"the fakes of {layer}"
        rules[f] = rule

test_files = source_files(TESTS)
for path in test_files:
    if path in rules:
        continue
    folder = os.path.dirname(path)
    if under(path, SUPPORT) or target_of_file.get(path) == "qx_test_support":
        rules[path] = {"who": "qx_test_support", "label": "qx_test_support",
                       "may": reach["qx_test_support"], "needs": reach["qx_test_support"]}
    elif target_of_file.get(path) in test_libs:
        name = target_of_file[path]
        rules[path] = {"who": name, "label": name, "may": reach[name], "needs": reach[name]}
    elif any(under(path, f) for f in WHOLE_PROGRAM_TESTS):
        rules[path] = {"who": "the tests of the whole agent", "label": "the tests of the whole agent",
                       "may": None, "needs": EVERYTHING}
    else:
        library = library_of_folder(SRC + folder[len(TESTS):])
        tested_by = [p for p, t in programs.items() if t["folder"] and under(path, t["folder"])]
        if library is not None:
            rules[path] = layer_rule(library, f"the tests of {library}")
            rules[path]["label"] = f"the tests of {library}"
        elif tested_by:
            # A test folder without a library of its own (the fakes' self-test) sees what its program links.
            program = max(tested_by, key=lambda p: len(programs[p]["folder"]))
            rules[path] = {"who": program, "label": program, "may": reach[program], "needs": reach[program]}
        else:
            faults.append(f"{path}: lies in no library's test folder")

# Benchmarks and fuzz targets: the target that builds each file; a header without one needs what it
# includes (worked out below, once every rule is known).
helper_headers = []
for path in source_files(BENCH) + source_files(FUZZ):
    name = target_of_file.get(path)
    if name is not None:
        rules[path] = {"who": name, "label": name, "may": reach[name], "needs": reach[name]}
    elif path.endswith(".h"):
        helper_headers.append(path)
    else:
        faults.append(f"{path}: built by no target of {os.path.dirname(path)}/CMakeLists.txt")


def helper_needs(path, trail=()):
    if path in trail:
        return set()
    rule = rules.get(path)
    if rule is not None and path not in helper_headers:
        return rule["needs"]
    needs = set()
    for inc in includes(path):
        target = resolve(path, inc)
        if target is not None:
            needs |= reach[owner[target]] if under(target, SRC) and owner.get(target) else helper_needs(
                target, trail + (path,))
    return needs


for path in helper_headers:
    rules[path] = {"who": path, "label": path, "may": None, "needs": helper_needs(path)}

for path in src_files:
    if owner[path] is not None:
        rules[path] = {"who": owner[path], "label": owner[path], "may": reach[owner[path]],
                       "needs": reach[owner[path]]}


# ---- Every include against the rule of its file. ----
for path in sorted(rules):
    rule = rules[path]
    for inc in includes(path):
        target = resolve(path, inc)
        if climbs(inc):
            faults.append(f'{path}: includes "{inc}": includes with ".." or an absolute path are not allowed; '
                          'name the file from agent/src or agent/tests down')
            continue
        if target is None:
            where = "agent/src" if under(path, SRC) else "agent/src or agent/tests"
            faults.append(f'{path}: includes "{inc}", which is not under {where}')
            continue
        if rule["may"] is None or target not in rules or stem(target) == stem(path):
            continue
        if not rules[target]["needs"] <= rule["may"]:
            missing = rules[target]["needs"] - rule["may"]
            of = (f'of {rules[target]["label"]}' if target not in helper_headers else
                  f'(which needs {highest(missing) or sorted(missing)[0]})')
            faults.append(f'{path}: includes "{inc}" {of}, which {rule["who"]} '
                          f'{"do" if rule["who"].startswith("the ") else "does"} not link')

# ---- The tests' own libraries list only files within them; a test program links nothing above the
# library it tests. ----
for name, target in test_libs.items():
    for f in target["files"]:
        if f in rules and not rules[f]["needs"] <= reach[name]:
            faults.append(f"{target['cmake']}: {name} lists {f} of {rules[f]['label']}, which {name} does not "
                          "link")
for path in source_files(FAKES):
    if path.endswith(".cpp") and target_of_file.get(path) not in test_libs:
        faults.append(f"{path}: not listed in the sources of any library of {TESTS}/CMakeLists.txt")

for name, program in programs.items():
    folder = program["folder"] or (os.path.dirname(program["files"][0]) if program["files"] else None)
    if folder is None or not under(folder, TESTS) or any(under(folder, f) for f in WHOLE_PROGRAM_TESTS):
        continue
    library = library_of_folder(SRC + folder[len(TESTS):])
    if library is None:
        continue
    # The test support is below every layer's tests; so is a library of the tests that reaches no higher.
    below = reach[library] | reach["qx_test_support"]
    allowed = below | {n for n in test_libs if reach[n] & src_libs <= below}
    for link in program["links"]:
        if link in reach and not reach[link] <= allowed:
            beyond = highest((reach[link] & src_libs) - below) or link
            via = "" if beyond == link else f", which reaches {beyond}"
            faults.append(f"{program['cmake']}: {name}, the tests of {library}, links {link}{via}, which "
                          f"{library} does not link")

for fault in dict.fromkeys(faults):
    print(fault)
sys.exit(1 if faults else 0)
