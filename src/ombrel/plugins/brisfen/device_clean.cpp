// The device clean run: the clean engine cleans the chosen groups of devices, one group
// after another, or the whole testbed when no devices were chosen.
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

using namespace pybind11::literals;

// The groups of device names as groups of the testbed's device objects; names the
// testbed lacks are left out.
py::list device_groups(py::handle groups, py::handle devices) {
    py::list result;
    for (py::handle names : groups) {
        py::list group;
        for (py::handle name : names) {
            if (devices.contains(name)) {
                group.append(devices[name]);
            }
        }
        result.append(group);
    }
    return result;
}

void do_clean(const interop::ModuleNames& g, py::object self, py::object task) {
    py::object logger = g["logger"];
    py::object testbed = self.attr("runtime").attr("testbed");
    if (!is_true(testbed)) {
        logger.attr("debug")("Skipping clean since no testbed was found.");
        return;
    }
    logger.attr("debug")(g["banner"]("Clean Information"));
    self.attr("perform_config_override")("do_log"_a = false);
    logger.attr("debug")(g["pprint"].attr("pformat")(self.attr("clean_config")) + py::str("\n"));

    py::object engine = self.attr("engine");
    py::object clean_devices = self.attr("clean_devices");
    if (clean_devices.is_none()) {
        engine.attr("clean_testbed")(testbed, "task"_a = task, "lcl_logger"_a = logger);
        return;
    }
    py::object groups = g["validate_clean_devices"](py::str(" ").attr("join")(clean_devices));
    if (groups.is_none()) {
        return;
    }
    engine.attr("clean")("devices"_a = device_groups(groups, testbed.attr("devices")),
                         "task"_a = task, "lcl_logger"_a = logger);
}

}  // namespace

void define_device_clean(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "do_clean", "(self, task=None)",
        [g](py::object self, py::object task) { do_clean(g, self, task); },
        py::arg("task") = py::none());
}

}  // namespace brisfen
