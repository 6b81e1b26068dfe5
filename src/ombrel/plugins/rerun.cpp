// zelkor.ombrel.plugins.rerun: running again the tasks and testcases of an earlier run
// whose results call for it, and writing this run's results for the next rerun.
#include "ombrel/plugins/rerun/rerun.hpp"

namespace py = pybind11;

PYBIND11_MODULE(rerun, m) {
    for (const char* library : {"os", "re", "sys", "tempfile", "zipfile", "yaml"}) {
        m.attr(library) = py::module_::import(library);
    }
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("urlsplit") = py::module_::import("urllib.parse").attr("urlsplit");
    m.attr("hide_user_info") = py::module_::import("zelkor.utils.masking").attr("hide_user_info");
    m.attr("retry") = py::module_::import("zelkor.morvit.retry");
    m.attr("FAILURES") = py::module_::import("zelkor.results").attr("FAILURES");
    m.attr("yaml_load") = py::module_::import("zelkor.utils.yaml").attr("load");
    m.attr("plain_yaml") = py::module_::import("zelkor.utils._plain_yaml").attr("dump");
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    m.attr("logger") = interop::get_logger(rerun::MODULE);

    // The rerun feature's documentation page, named in the header of rerun.results.
    m.attr("DOCUMENTATION_URL") = "https://zelkor.example.org/docs/ombrel/rerun.html";
    // The largest rerun report read, in bytes: a rerun file, or the member of a run archive.
    m.attr("MAX_REPORT_SIZE") = 64 * 1024 * 1024;

    interop::ModuleNames g(m);
    rerun::define_matcher(m);
    py::object plugin =
        interop::make_class(rerun::MODULE, "RerunPlugin", py::make_tuple(m.attr("BasePlugin")));
    rerun::define_options(plugin);
    rerun::define_report_sources(plugin, g);
    rerun::define_selection(plugin, g);
    rerun::define_task_restriction(plugin, g);
    rerun::define_results_file(plugin, g);
    m.attr("RerunPlugin") = plugin;
}
