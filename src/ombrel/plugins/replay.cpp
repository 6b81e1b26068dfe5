// ReplayPlugin: identifiers that the caller of a run leaves in the environment, added
// to the run's test suite in the report.
//
// A request item id comes from the first variable whose name contains
// "_REQUEST_ITEM_ID" (the rest of the name, lower-cased, names its backend); the suite,
// source and instance identifiers come from the key=value text in `meta`.
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.replay";
const char* const REQUEST_ITEM_ID = "_REQUEST_ITEM_ID";

// (key in the meta mapping, field of the test suite)
const char* const META_FIELDS[][2] = {
    {"vux_sanity", "suite_id"},
    {"vux_source_id", "source_id"},
    {"instance_url", "instance_url"},
};

void add_request_fields(py::handle environ, py::dict& fields) {
    for (py::handle name : py::iter(environ)) {
        if (!name.attr("__contains__")(REQUEST_ITEM_ID).cast<bool>()) {
            continue;
        }
        py::object value = environ[name];
        if (interop::is_true(value)) {
            py::object backend = name.attr("replace")(REQUEST_ITEM_ID, "").attr("lower")();
            fields["request_id"] = value;
            if (interop::is_true(backend)) {
                fields["backend"] = backend;
            }
        }
        return;  // only the first matching name counts, whatever its value
    }
}

void post_job(const interop::ModuleNames& g, py::object reporter) {
    py::dict fields;
    py::object environ = py::module_::import("os").attr("environ");
    add_request_fields(environ, fields);

    py::object meta = environ.attr("get")("meta");
    if (interop::is_true(meta)) {
        py::object mapping;
        try {
            mapping = g["load_dict_from_kv_string"](meta);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            // the text may hold an address's credentials or a token
            py::object shown = py::module_::import("zelkor.utils.masking")
                                   .attr("hide_key_value_secrets")(meta);
            interop::log_with_traceback(
                g["logger"], "error",
                py::str("Could not load meta from {meta}").format(py::arg("meta") = shown), error);
            return;
        }
        for (const auto& pair : META_FIELDS) {
            if (interop::is_true(mapping.attr("get")(pair[0]))) {
                fields[pair[1]] = mapping.attr("get")(pair[0]);
            }
        }
    }
    reporter.attr("client").attr("add_testsuite_extra")(**fields);
}

}  // namespace

PYBIND11_MODULE(replay, m) {
    m.attr("load_dict_from_kv_string") =
        py::module_::import("zelkor.utils.dicts").attr("load_dict_from_kv_string");
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    m.attr("logger") = interop::get_logger(MODULE);

    interop::ModuleNames g(m);
    py::object cls = interop::make_class(MODULE, "ReplayPlugin", py::make_tuple(g["BasePlugin"]));
    interop::def_method(
        cls, "post_job", "(self, job, reporter)",
        [g](py::object /*self*/, py::object /*job*/, py::object reporter) { post_job(g, reporter); });
    m.attr("ReplayPlugin") = cls;
}
