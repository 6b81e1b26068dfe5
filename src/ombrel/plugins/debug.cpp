// The debug plugins: they leave what a run used in its run-information directory, for
// whoever examines the run afterwards: an environment dump (after an installation
// check), copies of the jobfile, its manifest and each task's datafile, and the
// framework and runner configurations.
#include "ombrel/plugins/debug/debug.hpp"

namespace py = pybind11;

namespace debug {

// BasePlugin is read from the module at the time of the call, so it must be set there before any
// define function builds its class.
py::object make_plugin_class(const interop::ModuleNames& g, const char* name, const char* doc) {
    return interop::make_class(MODULE, name, py::make_tuple(g["BasePlugin"]), py::handle(), doc);
}

}  // namespace debug

// Fills the module with the names the parts read through `g`, then lets each part add its
// functions and classes. An import that fails here makes the import of the whole module fail.
PYBIND11_MODULE(debug, m) {
    for (const char* name : {"errno", "os", "pprint", "re", "subprocess", "sys",
                             "traceback", "yaml"}) {
        m.attr(name) = py::module_::import(name);
    }
    py::module_ pathlib = py::module_::import("pathlib");
    m.attr("Path") = pathlib.attr("Path");
    m.attr("PurePath") = pathlib.attr("PurePath");
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    m.attr("configuration") = py::module_::import("zelkor.configuration").attr("configuration");
    py::module_ secret_strings = py::module_::import("zelkor.utils.secret_strings");
    m.attr("CNF_SEC") = secret_strings.attr("CNF_SEC");
    m.attr("SecretString") = secret_strings.attr("SecretString");
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("files") = py::module_::import("zelkor.utils.files");
    m.attr("recursive_cast") = py::module_::import("zelkor.utils.dicts").attr("recursive_cast");
    m.attr("get_pip_pkgs") = py::module_::import("zelkor.utils.utils").attr("get_pip_pkgs");
    m.attr("DatafileLoader") =
        py::module_::import("zelkor.morvit.datafile").attr("DatafileLoader");
    // Both types are needed while the module is still being built: define_config_archive registers
    // YAML representers for them.
    py::module_ datastructures = py::module_::import("zelkor.datastructures");
    m.attr("MetaClassFactory") = datastructures.attr("MetaClassFactory");
    m.attr("AttrDict") = datastructures.attr("AttrDict");
    m.attr("logger") = interop::get_logger(debug::MODULE);

    // The hide settings are found under CNF_SEC, then "env", in the configuration; the next two
    // keys select the name pattern and the name list there. The last constant is a str.format
    // template: data abc is shown as ENC(abc).
    m.attr("CNF_ENV") = "env";
    m.attr("CNF_HIDE_PAT") = "hide_pattern";
    m.attr("CNF_HIDE_LIST") = "hide_list";
    m.attr("ENCODED_STR_PATTERN") = "ENC({})";
    // is_secret_name decides only when no hide pattern is configured, and hide_user_info runs last
    // on every environment value shown.
    py::module_ masking = py::module_::import("zelkor.utils.masking");
    m.attr("is_secret_name") = masking.attr("is_secret_name");
    m.attr("hide_user_info") = masking.attr("hide_user_info");
    m.attr("hide_secrets") = masking.attr("hide_secrets");

    // The define calls come after the assignments because they use BasePlugin, yaml and the
    // representer types at once, not only when a plugin runs.
    interop::ModuleNames g(m);
    debug::define_environment_dump(m, g);
    debug::define_copies(m, g);
    debug::define_config_archive(m, g);
}
