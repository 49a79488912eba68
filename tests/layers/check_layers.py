#!/usr/bin/env python3
"""Keeps the source folders apart as the architecture lays them out.

Reads every #include line and every target_link_libraries() of the tree and fails, naming the
file and line, when:
  - a folder includes a header it may not (the platform includes no component; the service,
    guard, host and tool include no one else's internals; the driver's core is reached only
    through its interface);
  - code outside the model store runs SQL on the model's database (machine.db);
  - a target links, directly or through others, a target it may not.

Usage: check_layers.py [SOURCE_ROOT]   (default: the checkout this script sits in)
Exit status 0 when every rule holds, 1 with one line per breach otherwise.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LINKS = re.compile(r"target_link_libraries\s*\(([^)]*)\)", re.S)
# Running SQL: the statement helper, SQLite's own calls, or its header. (The platform's face may
# hold the model's connection to make several model-store calls one transaction.)
SQL = re.compile(r"\bSqliteStmt\b|\bsqlite3_\w+\s*\(|#\s*include\s*<sqlite3\.h>")
# The model's database is reached through its connection, never opened by name.
MODEL_DATABASE = re.compile(r"\bWithDb\s*\(|\bmodel::CreateDatabase\b|\"machine\.db\"")

PLATFORM = "platform/"
MODEL = "platform/model/"
SIM = "platform/sim/"
DRIVER = "kavservicedll/kavfilter/sys/"
DRIVER_INTERFACE = "kavservicedll/kavfilter/sys/interface/"
DRIVER_DAEMON = "kavservicedll/kavfilter/sys/daemon/"
SERVICE = "kavservicedll/"


def face(header):
    """A header of the platform's Windows-shaped face (not the model store or simulator)."""
    return header.startswith(PLATFORM) and not header.startswith((MODEL, SIM))


def driver_internal(header):
    return header.startswith(DRIVER) and not header.startswith(DRIVER_INTERFACE)


# Each rule: (folder under src/, what its files may include, why). The first rule whose folder
# holds the file applies; `own` is an include relative to the file's folder.
RULES = [
    (MODEL, lambda h, own: own or face(h) or h.startswith(MODEL),
     "the model store builds on the platform's face only"),
    (SIM, lambda h, own: own or h.startswith(PLATFORM),
     "the simulator builds on the platform and its model store only"),
    (PLATFORM, lambda h, own: own or face(h) or h.startswith(MODEL),
     "the platform includes no component and not the simulator"),
    (DRIVER_DAEMON, lambda h, own: own or h.startswith((DRIVER, "qor/")) or face(h) or h.startswith(MODEL),
     "the driver's daemon uses the driver, the platform and its model store"),
    (DRIVER, lambda h, own: own or h.startswith(DRIVER) or face(h),
     "the driver builds on the platform's face only"),
    (SERVICE, lambda h, own: own or face(h) or h.startswith("qor/")
     or (h.startswith(SERVICE) and not driver_internal(h)),
     "the service reaches the driver through its interface and the platform through its face"),
    ("qor/util/", lambda h, own: own or face(h) or h.startswith("qor/") or h == "kavservicedll/core/Logger.h",
     "the volume path helper is part of the service and logs through its logger"),
    ("qor/", lambda h, own: own or face(h) or h.startswith("qor/"),
     "what the deliverables share depends on the platform's face alone"),
    ("guard/", lambda h, own: own or face(h) or h.startswith(("qor/", "guard/")),
     "the guard includes no other deliverable's internals"),
    ("pipes/", lambda h, own: own or face(h) or h.startswith("qor/"),
     "the pipe library knows nothing of commands: it builds on the platform's face alone"),
    ("host/", lambda h, own: own or face(h) or h.startswith("qor/"),
     "the host includes no other deliverable's internals"),
    ("tools/wardline/", lambda h, own: own or h.startswith((PLATFORM, "qor/", DRIVER_INTERFACE)),
     "the tool reaches the driver through its interface and includes no deliverable's internals"),
]

# Folders (under src/) allowed to run SQL on the model's database; tools/hwnames builds a
# database of its own.
SQL_ALLOWED = (MODEL, "tools/hwnames/")
SQL_HELPER = ("platform/sqlite_stmt.h", "platform/sqlite_stmt.cpp", "platform/sqlite_file.h",
              "platform/sqlite_file.cpp")

# Targets that must never be reached through the link graph of another.
FORBIDDEN_LINKS = {
    "kavservice_core": {"kavflt_core", "wardline_model", "wardline_sim"},
    "QORService": {"kavflt_core", "wardline_model", "wardline_sim"},
    "wardline": {"kavflt_core", "kavservice_core"},
    "guard_core": {"kavservice_core", "kavflt_core", "wardline_model", "wardline_sim"},
    "QORServiceHost": {"kavservice_core", "kavflt_core", "wardline_model", "wardline_sim"},
    "kavflt_interface": {"kavflt_core", "wardline_model"},
    "qor_service_watch": {"kavservice_core", "guard_core"},
}
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE"}


def source_files(src):
    for path in sorted(src.rglob("*")):
        if path.suffix in (".h", ".cpp", ".c") and path.is_file():
            yield path


def check_includes(src, breaches):
    for path in source_files(src):
        relative = path.relative_to(src).as_posix()
        rule = next((r for r in RULES if relative.startswith(r[0])), None)
        if rule is None:
            continue
        folder, allowed, why = rule
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(1)
            own = "/" not in header and (path.parent / header).exists()
            if not allowed(header, own):
                breaches.append(f"src/{relative}:{number}: includes \"{header}\": {why}")


def check_model_sql(src, breaches):
    for path in source_files(src):
        relative = path.relative_to(src).as_posix()
        if relative.startswith(SQL_ALLOWED) or relative in SQL_HELPER:
            continue
        # The service and the filter driver's core keep databases of their own; they must never
        # reach the model's. The platform's face may hold the model's connection (WithDb) around
        # model-store calls but runs no SQL itself.
        own_database = relative.startswith(SERVICE) and not relative.startswith(DRIVER_DAEMON)
        in_platform = relative.startswith(PLATFORM)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            for pattern, applies in ((SQL, not own_database),
                                     (MODEL_DATABASE, not in_platform)):
                match = pattern.search(line) if applies else None
                if match:
                    breaches.append(f"src/{relative}:{number}: \"{match.group(0).strip()}\": only "
                                    "the model store (src/platform/model) runs SQL on the model's "
                                    "database")


def link_graph(root):
    """target -> [(library, visibility)], visibility PUBLIC, PRIVATE or INTERFACE."""
    graph = {}
    for cmake in sorted(root.rglob("CMakeLists.txt")):
        if cmake.relative_to(root).parts[0].startswith("build"):
            continue
        text = re.sub(r"#[^\n]*", "", cmake.read_text())
        for match in LINKS.finditer(text):
            words = match.group(1).split()
            if not words:
                continue
            visibility = "PUBLIC"
            for word in words[1:]:
                if word in LINK_KEYWORDS:
                    visibility = word.replace("LINK_", "")
                else:
                    graph.setdefault(words[0], []).append((word, visibility))
    return graph


def check_links(root, breaches):
    """What a target compiles against: what it links directly, and what those pass on publicly.
    A library's private links are its implementation (a static library still carries them to
    the final link) and do not count."""
    graph = link_graph(root)
    for target, forbidden in FORBIDDEN_LINKS.items():
        path_to = {target: [target]}
        queue = [target]
        while queue:
            current = queue.pop(0)
            for library, visibility in graph.get(current, ()):
                if library in path_to or (current != target and visibility == "PRIVATE"):
                    continue
                path_to[library] = path_to[current] + [library]
                queue.append(library)
        for library in sorted(forbidden & set(path_to)):
            breaches.append(f"link: {' -> '.join(path_to[library])}: {target} may not link "
                            f"{library}")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
    src = root / "src"
    if not src.is_dir():
        print(f"check_layers: no src/ folder in {root}", file=sys.stderr)
        return 2
    breaches = []
    check_includes(src, breaches)
    check_model_sql(src, breaches)
    check_links(root, breaches)
    for breach in breaches:
        print(breach)
    print(f"layer rules: {len(breaches)} breach(es)" if breaches else "layer rules: all hold")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
