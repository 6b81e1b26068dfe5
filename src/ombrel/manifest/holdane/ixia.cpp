// The Tcl test-library and IXIA HLTAPI variables of a manifest runtime section.
#include "ombrel/manifest/holdane/holdane.hpp"

namespace holdane {

namespace {

// The package, or None when it is not installed or cannot be imported.
py::object optional_package(const char* name) {
    try {
        return py::module_::import("importlib").attr("import_module")(name);
    } catch (py::error_already_set& error) {
        // Only an ImportError, subclasses included, counts as absent; any other exception raised
        // while the package loads goes on to the caller.
        if (interop::matches(error, PyExc_ImportError)) {
            return py::none();
        }
        throw;
    }
}

py::object location_of(py::handle package) {
    return py::module_::import("os.path").attr("dirname")(package.attr("__file__"));
}

// Adds " <directory>/lib" to TCLLIBPATH, trimming the ends of the whole.
void extend_tcllibpath(py::handle environment, py::handle directory) {
    // With no previous value, directory /opt/x gives "/opt/x/lib"; with "/a/lib" it gives "/a/lib
    // /opt/x/lib", since the list is separated by spaces.
    py::str previous = py::str(environment.attr("get")("TCLLIBPATH", ""));
    environment["TCLLIBPATH"] =
        (previous + py::str(" ") + py::str(directory) + py::str("/lib")).attr("strip")();
}

}  // namespace

// Changes the environment of the given runtime in place and returns that same runtime. The Tcl
// variables come first and do not depend on the ixia section, so they stay set on the early
// returns below.
py::object update_runtime_ixia(py::object runtime) {
    py::object environment = runtime.attr("environment");

    py::object tcl_qel = optional_package("tcl_qel");
    if (!tcl_qel.is_none()) {
        py::object versions = tcl_qel.attr("versions");
        if (py::len(versions) != 1) {
            interop::raise(interop::builtin("ValueError"), "Multiple TCL-QEL versions found");
        }
        // Copied into a list first, so versions needs a length and iteration but no indexing.
        py::object version = py::list(versions)[0];
        py::str autotest = py::str(location_of(tcl_qel)) + py::str("/") + py::str(version);
        environment["AUTOTEST"] = autotest;
        extend_tcllibpath(environment, autotest);
        environment["ITCL_LIBRARY"] = autotest + py::str("/lib/itcl3.4");
    }

    py::object ixia = runtime.attr("get")("ixia", py::dict());
    py::object hltapi_version = ixia.attr("get")("hltapi_version");
    if (!interop::is_true(hltapi_version)) {
        return runtime;
    }
    py::object ixia_tcl = optional_package("ixia_tcl");
    if (ixia_tcl.is_none()) {
        return runtime;
    }
    py::object location = location_of(ixia_tcl);
    py::object versions = ixia_tcl.attr("versions");
    // The version may be a number in the manifest; as text, 9.1 becomes "9.1" for the containment
    // test.
    py::str requested = py::str(hltapi_version);
    py::list matches;
    for (py::handle name : versions) {
        // For a name that is a string this is a substring test: "9.1" is found in "hltapi-9.1" and
        // also in "hltapi-9.10", and two such hits end in the error below. A negative result means
        // that Python has already set an exception.
        int contains = PySequence_Contains(name.ptr(), requested.ptr());
        if (contains < 0) {
            throw py::error_already_set();
        }
        if (contains == 1) {
            matches.append(name);
        }
    }
    if (py::len(matches) > 1) {
        interop::raise(interop::builtin("ValueError"),
                       format("Multiple matches for ixia HLTAPI version {}: {}", requested,
                              matches)
                           .cast<std::string>());
    }
    if (py::len(matches) == 0) {
        interop::raise(interop::builtin("ValueError"),
                       format("No matches for ixia HLTAPI version {}. Available versions: {}",
                              requested, py::str(versions))
                           .cast<std::string>());
    }
    py::str directory = py::module_::import("os.path").attr("join")(location, matches[0]);
    interop::ModuleNames(MODULE)["logger"].attr("info")(py::str("Using IXIA path ") + directory);
    environment["IXIA_HOME"] = directory;
    // A version that the runtime's environment already names is kept; otherwise it is the
    // requested value, not the matched directory name.
    if (!environment.contains("IXIA_VERSION")) {
        environment["IXIA_VERSION"] = hltapi_version;
    }
    environment["IXIA_HLTAPI_LIBRARY"] = directory + py::str("/lib");
    // Appended after the Tcl library's entry, if there is one, so that entry stays ahead in
    // TCLLIBPATH.
    extend_tcllibpath(environment, directory);
    return runtime;
}

}  // namespace holdane
