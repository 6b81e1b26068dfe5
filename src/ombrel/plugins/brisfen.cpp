// The clean and bring-up plugin: around the job, or around every task, it prepares the
// clean files, brings a dynamic topology up from a logical testbed, cleans the
// testbed's devices with the framework's clean engine, publishes the testbed that clean
// generated, draws the topology and tears the dynamic topology down again.
//
// The module's names are those a Python module of this plugin would import; the
// operations read them from the module at call time.
#include "ombrel/plugins/brisfen/operations.hpp"

#include "interop/lazy_import.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.brisfen";

// from <module> import <name> [as <as_name>] for each name.
void import_names(py::module_& m, const char* module,
                  std::initializer_list<std::pair<const char*, const char*>> names) {
    py::module_ imported = py::module_::import(module);
    for (const auto& [name, as_name] : names) {
        m.attr(as_name) = imported.attr(name);
    }
}

// from <module> import <name>, where a missing module or name switches the feature off:
// gives whether the name was bound. Every other failure of the import passes on.
bool import_optional(py::module_& m, const char* module, const char* name) {
    py::object imported;
    try {
        imported = py::module_::import(module);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) {
            throw;
        }
        return false;
    }
    py::object value = interop::getattr_or(imported, name, py::none());
    if (value.is_none()) {
        return false;
    }
    m.attr(name) = value;
    return true;
}

void import_framework(py::module_& m) {
    for (const char* name : {"os", "sys", "ast", "json", "pprint", "logging"}) {
        m.attr(name) = py::module_::import(name);
    }
    // the annotation names are bound on first read: loading typing costs every run
    interop::lazy_from_import(m, "typing", {"Any", "Optional"});
    // the byte copy of the clean files: never through a link, with the source's mode
    import_names(m, "zelkor.utils.files", {{"copy_file", "copyfile"}});
    import_names(m, "copy", {{"deepcopy", "deepcopy"}});
    import_names(m, "zelkor.utils.masking",
                 {{"hide_secrets", "hide_secrets"},
                  {"hide_command_line_secrets", "hide_command_line_secrets"},
                  {"is_secret_name", "is_secret_name"},
                  {"MASK", "MASK"}});
    m.attr("yaml") = py::module_::import("yaml");

    import_names(m, "zelkor.ombrel.plugins.bases", {{"BasePlugin", "BasePlugin"}});

    import_names(m, "zelkor.bringup", {{"BringUp", "BringUp"}});
    import_names(m, "zelkor.clean.utils",
                 {{"testbed_config_contains_logical_routers",
                   "testbed_config_contains_logical_routers"},
                  {"update_cleandefs_with_actual_device_names",
                   "update_cleandefs_with_actual_device_names"},
                  {"validate_clean_devices", "validate_clean_devices"},
                  {"get_image_sets", "get_image_sets"},
                  {"save_clean_config_to_file", "save_clean_config_to_file"}});
    import_names(m, "zelkor.clean.loader", {{"BrisfenFileLoader", "BrisfenFileLoader"}});
    m.attr("loader") = py::module_::import("zelkor.topology.loader");
    import_names(m, "zelkor.brisfen.engine",
                 {{"BrisfenEngine", "BrisfenEngine"}, {"CleanError", "CleanError"}});
    import_names(m, "zelkor.brisfen.testbed_config",
                 {{"TestbedConfigCollector", "TestbedConfigCollector"},
                  {"TestbedConfigError", "TestbedConfigError"},
                  {"generated_testbed_artifact_paths", "generated_testbed_artifact_paths"},
                  {"merge_testbed_config", "merge_testbed_config"},
                  {"write_generated_testbed_config", "write_generated_testbed_config"},
                  {"write_merged_testbed_config", "write_merged_testbed_config"}});
    import_names(m, "zelkor.log", {{"managed_handlers", "managed_handlers"}});
    import_names(m, "zelkor.log.utils", {{"banner", "banner"}});
    m.attr("argparse") = py::module_::import("zelkor.utils.parser");
    import_names(m, "zelkor.utils.utils", {{"smart_convert", "smart_convert"}});
    import_names(m, "zelkor.utils.dicts", {{"recursive_update", "recursive_update"}});
    import_names(m, "zelkor.utils.yaml", {{"Loader", "YamlLoader"}});
    import_names(m, "zelkor.utils.import_utils", {{"get_entry_points", "get_entry_points"}});

    m.attr("grapher_available") = import_optional(m, "vesmira", "TopologyGrapher");
    m.attr("INTERNAL") =
        import_optional(m, "lanthe.libs.orvane.telemetry", "add_clean_usage_data");
}

void define_constants(py::module_& m) {
    m.attr("JOB_SCOPE") = "job";
    m.attr("TASK_SCOPE") = "task";
    m.attr("IGNORE_TEMPLATE") = "ignore";
    m.attr("MERGE_TEMPLATE") = "merge";
    m.attr("OVERRIDE_TEMPLATE") = "override";
    m.attr("HALVRIC_WORKER_ENTRYPOINT") = "halvric.worker";
    m.attr("EXPECTED_FILENAME") = "clean.extra.yaml";
}

void define_constructor(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(cls, "__init__", "(self, *args, **kwargs)",
                        [g](py::object self, py::tuple args, py::dict kwargs) {
                            g["BasePlugin"].attr("__init__")(self, *args, **kwargs);
                            py::setattr(self, "bringup", py::none());
                            py::setattr(self, "clean_config", py::none());
                            py::setattr(self, "clean_devices", py::none());
                            py::setattr(self, "debug",
                                        py::bool_(g["sys"].attr("argv").contains("-pdb")));
                        });
}

}  // namespace

PYBIND11_MODULE(brisfen, m) {
    import_framework(m);
    m.attr("logger") = interop::get_logger(MODULE);
    define_constants(m);

    interop::ModuleNames g(m);
    py::object cls = interop::make_class(MODULE, "BrisfenPlugin", py::make_tuple(g["BasePlugin"]));
    brisfen::define_options(cls, g);
    define_constructor(cls, g);
    brisfen::define_config_override(cls, g);
    brisfen::define_prepare_clean(cls, g);
    brisfen::define_stages(cls, g);
    brisfen::define_bringup_clean_logic(cls, g);
    brisfen::define_bringup(cls, g);
    brisfen::define_topology_graph(cls, g);
    brisfen::define_device_clean(cls, g);
    brisfen::define_generated_testbed_config(cls, g);
    m.attr("BrisfenPlugin") = cls;
}
