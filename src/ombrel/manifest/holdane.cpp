// zelkor.ombrel.manifest.holdane: runs the job that a manifest profile describes, as a
// temporary bash script under the process supervisor.
#include "interop/lazy_import.hpp"
#include "ombrel/manifest/holdane/holdane.hpp"

namespace py = pybind11;

// Importing the module loads these Python modules at once, so a failed import here fails the whole
// import. The C++ code later reads run_job, logger and the rest back by name through
// interop::ModuleNames(MODULE), so the attribute names set here must match the ones looked up
// there.
PYBIND11_MODULE(holdane, m) {
    py::module_ sentrel = py::module_::import("zelkor.ombrel.manifest._sentrel");
    py::module_ parser = py::module_::import("zelkor.manifest.manifest");
    m.attr("_sentrel") = sentrel;
    m.attr("run_job") = sentrel.attr("run_job");
    m.attr("NestedAttrDict") = py::module_::import("zelkor.datastructures").attr("NestedAttrDict");
    for (const char* name : {"parse_cli_args", "normalize_arguments",
                             "combine_cli_args_and_script_arguments", "generate_argument_string"}) {
        m.attr(name) = parser.attr(name);
    }
    interop::lazy_logger(m, "logger", holdane::MODULE);
    py::dict script_defaults;
    // run_profile falls back to this command when the manifest has no "command" of its own.
    script_defaults["command"] = "zelkor run job";
    m.attr("SCRIPT_DEFAULTS") = script_defaults;

    interop::def_function(m, "update_runtime_ixia", "(runtime)", &holdane::update_runtime_ixia);
    interop::def_function(m, "main", "(profile, manifest, manifest_file, cli_args)",
                          &holdane::run_profile);
}
