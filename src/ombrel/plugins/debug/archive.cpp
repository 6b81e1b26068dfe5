// The configuration archive: the framework configuration, its secret-string key masked,
// and the runner's plugin and component configuration, written as YAML before the job.
// Both hold more secrets than that key (passwords of services, tokens in plugin
// arguments): every value under a name that holds a secret is masked, and every address
// shows no user-info.
#include "ombrel/plugins/debug/debug.hpp"

namespace debug {

namespace {

const char* const MASK = "*********";
const char* const STR_TAG = "tag:yaml.org,2002:str";
const char* const MAP_TAG = "tag:yaml.org,2002:map";

void write_yaml(const interop::ModuleNames& g, py::handle directory, const char* name,
                py::handle data, py::handle dumper) {
    py::object path = g["os"].attr("path").attr("join")(directory, name);
    // configurations may hold credentials (plugin arguments, the framework's secrets)
    interop::with_new_file(path, "w", [&](py::object file) {
        if (dumper.is_none()) {
            g["yaml"].attr("dump")(data, file);
        } else {
            g["yaml"].attr("dump")(data, file, py::arg("Dumper") = dumper);
        }
    }, interop::NewFile().owner_only().keeping_partial());
}

void archive(const interop::ModuleNames& g, py::object self) {
    py::object runtime = self.attr("runtime");
    py::object directory = runtime.attr("directory");
    py::object copy = g["hide_secrets"](g["recursive_cast"](g["configuration"], interop::builtin("dict")));
    if (copy.contains("secrets") && copy["secrets"].contains("string") &&
        copy["secrets"]["string"].contains("key")) {
        copy["secrets"]["string"]["key"] = MASK;
    }
    write_yaml(g, directory, "zelkor.configuration.yaml", copy, py::none());

    py::object configuration = runtime.attr("configuration");
    py::dict runner;
    runner["plugins"] = configuration.attr("plugins");
    runner["components"] = configuration.attr("components");
    write_yaml(g, directory, "ombrel.configuration.yaml", g["hide_secrets"](runner),
               g["ConfigDumper"]);
}

}  // namespace

void define_config_archive(py::module_& m, const interop::ModuleNames& g) {
    py::object dumper = interop::make_class(MODULE, "ConfigDumper",
                                            py::make_tuple(g["yaml"].attr("SafeDumper")));
    m.attr("ConfigDumper") = dumper;
    py::object represent_class = interop::def_function(
        m, "represent_class", "(dumper, data)",
        [](py::object instance, py::object data) {
            return instance.attr("represent_scalar")(STR_TAG, py::repr(data));
        });
    py::object represent_dict = interop::def_function(
        m, "represent_dict", "(dumper, data)",
        [](py::object instance, py::object data) {
            return instance.attr("represent_mapping")(MAP_TAG, data);
        });
    dumper.attr("add_representer")(py::type::of(dumper), represent_class);
    dumper.attr("add_representer")(g["MetaClassFactory"], represent_class);
    dumper.attr("add_representer")(g["AttrDict"], represent_dict);
    // Classes of any other metaclass (the e-mail report's is abc.ABCMeta) are written
    // the same way, so the runner's own components never fail the archive.
    dumper.attr("add_multi_representer")(py::type::of(dumper), represent_class);

    py::object cls = make_plugin_class(g, "ArchiveConfigPlugin",
                                       "Writes the run's configurations as YAML.");
    interop::def_method(cls, "pre_job", "(self)", [g](py::object self) { archive(g, self); });
    m.attr("ArchiveConfigPlugin") = cls;
}

}  // namespace debug
