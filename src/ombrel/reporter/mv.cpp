// The job's reporters: MVReporter (the run's top reporter), MVJobReporter (the job's
// testsuite context), MVPluginReporter (one plugin run), MVPluginSectionReporter (a
// section object inside a plugin run) and MVPluginContext (a named block with a result).
#include "ombrel/reporter/mv/mv.hpp"

namespace mv {

// Folds a missing attribute and a falsy one into None, so a caller has a single test to make: an
// attribute holding 0, an empty string or an empty list comes back as None, just as an absent one
// does.
py::object true_attr(py::handle obj, const char* name) {
    py::object value = interop::getattr_or(obj, name, py::none());
    return interop::is_true(value) ? value : py::none();
}

// Looks `__init__` up on the given base rather than on self, so an override in self's own class is
// not entered again; self therefore has to be passed explicitly ahead of the forwarded arguments.
void init_base(py::handle base, py::handle self, const py::tuple& args, const py::dict& kwargs) {
    base.attr("__init__")(self, *args, **kwargs);
}

}  // namespace mv

namespace {

namespace py = pybind11;

// Binds each object under its own name as it is at import time, so rebinding the name in the
// source module later does not change the one here. A name the source lacks throws and fails the
// import of this module.
void import_into(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    py::module_ source = py::module_::import(module);
    for (const char* name : names) {
        m.attr(name) = source.attr(name);
    }
}

}  // namespace

PYBIND11_MODULE(mv, m) {
    m.attr("getpass") = py::module_::import("getpass");
    m.attr("sys") = py::module_::import("sys");
    import_into(m, "zelkor.configuration", {"configuration"});
    import_into(m, "zelkor.results", {"Errored", "Failed", "Passed", "Passx", "Skipped"});
    import_into(m, "zelkor.reporter", {"ReportServer", "ReportClient", "Explorer"});
    import_into(m, "zelkor.reporter.utils", {"source_hash", "get_git_info"});
    import_into(m, "zelkor.log", {"managed_handlers"});
    import_into(m, "zelkor.cli.utils", {"load_dict_from_cli"});
    // Bound by hand because import_into keeps the source's name, and this one is renamed.
    m.attr("zelkor_version") = py::module_::import("zelkor.info").attr("__version__");
    import_into(m, "zelkor.ombrel.utils", {"get_request_id", "get_suite_id"});
    import_into(m, "zelkor.ombrel.reporter", {"report_func"});
    import_into(m, "zelkor.ombrel.reporter.base", {"Reporter"});
    import_into(m, "zelkor.ombrel.reporter.context", {"ContextReporter"});

    m.attr("logger") = interop::get_logger(mv::MODULE);
    m.attr("XML_CONFIG") = "report.xml";
    m.attr("REPORT_GIT_INFO") = "report.git_info";
    m.attr("MAX_WAIT_TIME") = "interaction.max_wait_time";
    m.attr("MAX_WAIT_TIME_DEFAULT_SECS") = 3;

    // These calls come last so that the module they receive already holds the names bound above.
    mv::define_top_reporter(m);
    mv::define_job_reporter(m);
    mv::define_plugin_reporter(m);
    mv::define_section_reporter(m);
    mv::define_plugin_context(m);
}
