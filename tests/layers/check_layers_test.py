#!/usr/bin/env python3
"""The layer check catches each kind of breach, and passes a tree that keeps the rules."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_layers.py")

# A small tree that keeps every rule; each case below adds one file that breaks one.
CLEAN_TREE = {
    "src/platform/registry.cpp": '#include "platform/registry.h"\n#include "platform/model/model.h"\n',
    "src/platform/model/model.cpp": '#include "platform/model/model.h"\n#include <sqlite3.h>\n',
    "src/platform/sim/device_sim.cpp": '#include "platform/model/devtree_store.h"\n',
    "src/kavservicedll/core/Logger.cpp": '#include "platform/time.h"\n#include "qor/ProductInfo.h"\n',
    "src/kavservicedll/storage/SQLManager.cpp": "#include <sqlite3.h>\nsqlite3_open_v2(a, b, c, d);\n",
    "src/kavservicedll/kavfilter/user/KavFilter.cpp":
        '#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"\n',
    "src/kavservicedll/kavfilter/sys/daemon/Daemon.cpp": '#include "platform/model/drive_links.h"\n',
    "src/tools/wardline/driver_verbs.cpp":
        '#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"\n#include "platform/sim/device_sim.h"\n',
    "src/guard/GuardService.cpp": '#include "qor/watch/ServiceWatch.h"\n',
    "CMakeLists.txt": "target_link_libraries(wardline_platform PUBLIC Threads::Threads PRIVATE wardline_model)\n"
                      "target_link_libraries(kavservice_core PUBLIC wardline_platform kavflt_interface)\n",
}

BREACHES = [
    ("platform includes the service", "src/platform/setup.cpp", '#include "kavservicedll/core/Logger.h"\n'),
    ("platform includes the simulator", "src/platform/setup.cpp", '#include "platform/sim/device_sim.h"\n'),
    ("model store includes the simulator", "src/platform/model/x.cpp", '#include "platform/sim/device_sim.h"\n'),
    ("service includes the model store", "src/kavservicedll/devices/D.cpp", '#include "platform/model/model.h"\n'),
    ("service includes the driver core", "src/kavservicedll/kavfilter/user/K.cpp",
     '#include "kavservicedll/kavfilter/sys/Driver.h"\n'),
    ("tool includes the driver core", "src/tools/wardline/x.cpp", '#include "kavservicedll/kavfilter/sys/Driver.h"\n'),
    ("tool includes the service", "src/tools/wardline/x.cpp", '#include "kavservicedll/core/Logger.h"\n'),
    ("guard includes the service", "src/guard/x.cpp", '#include "kavservicedll/core/KAVService.h"\n'),
    ("host includes the guard", "src/host/main.cpp", '#include "guard/GuardService.h"\n'),
    ("driver core includes the model store", "src/kavservicedll/kavfilter/sys/Driver.cpp",
     '#include "platform/model/model.h"\n'),
    ("tool runs SQL", "src/tools/wardline/x.cpp", 'plat::SqliteStmt stmt(db, "SELECT 1");\n'),
    ("daemon opens the model database", "src/kavservicedll/kavfilter/sys/daemon/x.cpp",
     "model::WithDb(false, work);\n"),
    ("platform face runs SQL", "src/platform/scm.cpp", "#include <sqlite3.h>\n"),
    ("service reaches the model's database", "src/kavservicedll/core/x.cpp", 'open("machine.db");\n'),
    ("service links the driver core", "src/kavservicedll/CMakeLists.txt",
     "target_link_libraries(kavservice_core PRIVATE kavflt_core)\n"),
    ("tool links the driver core through another target", "src/tools/CMakeLists.txt",
     "target_link_libraries(wardline PRIVATE helper)\ntarget_link_libraries(helper PUBLIC kavflt_core)\n"),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)


class LayerCheckTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        result = run_check(CLEAN_TREE)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_breach_is_caught_and_named(self):
        for what, name, text in BREACHES:
            with self.subTest(what):
                files = dict(CLEAN_TREE)
                files[name] = files.get(name, "") + text
                result = run_check(files)
                self.assertEqual(result.returncode, 1, result.stdout)
                named = name if not name.endswith("CMakeLists.txt") else "link:"
                self.assertIn(named, result.stdout)

    def test_a_private_link_of_a_dependency_is_its_implementation(self):
        # The platform's face is built over the model store; its users do not compile against it.
        files = dict(CLEAN_TREE)
        files["src/guard/CMakeLists.txt"] = "target_link_libraries(guard_core PUBLIC wardline_platform)\n"
        result = run_check(files)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
