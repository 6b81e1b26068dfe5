// The device clean run: the clean engine cleans the chosen groups of devices, one group
// after another, or the whole testbed when no devices were chosen. A clean that cannot
// run as asked (no testbed, an invalid override, a device selection that cannot be
// read or names no device of the testbed) raises instead of passing over the devices.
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
        raise_clean_error(g, "no testbed was found");
    }
    logger.attr("debug")(g["banner"]("Clean Information"));
    self.attr("perform_config_override")("do_log"_a = false);
    logger.attr("debug")(g["pprint"].attr("pformat")(g["hide_secrets"](self.attr("clean_config"))) +
                         py::str("\n"));
    py::list invalid = invalid_overrides(g, self);
    if (!invalid.empty()) {
        raise_clean_error(g, "config overrides are invalid: " +
                                 py::str(", ").attr("join")(invalid).cast<std::string>());
    }

    py::object engine = self.attr("engine");
    py::object clean_devices = self.attr("clean_devices");
    if (clean_devices.is_none()) {
        engine.attr("clean_testbed")(testbed, "task"_a = task, "lcl_logger"_a = logger);
        return;
    }
    py::object selection = py::str(" ").attr("join")(clean_devices);
    py::object groups = g["validate_clean_devices"](selection);
    if (groups.is_none()) {
        raise_clean_error(g, "the device selection " + py::repr(selection).cast<std::string>() +
                                 " cannot be read");
    }
    py::list devices = device_groups(groups, testbed.attr("devices"));
    bool none_found = true;
    for (py::handle group : devices) {
        none_found = none_found && py::len(group) == 0;
    }
    if (none_found) {
        raise_clean_error(g, "the device selection " + py::repr(selection).cast<std::string>() +
                                 " names no device of the testbed");
    }
    engine.attr("clean")("devices"_a = devices, "task"_a = task, "lcl_logger"_a = logger);
}

}  // namespace

void define_device_clean(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "do_clean", "(self, task=None)",
        [g](py::object self, py::object task) { do_clean(g, self, task); });
}

}  // namespace brisfen
