// TestbedPlugin: gives the job the testbed named by the testbed option.
//
// Before the job it loads the testbed (a local file, an http address, or "source:NAME"
// for a source the topology loader knows) into runtime.job and leaves a static copy of
// it in the run-information directory; after the job it draws the topology there when
// the optional grapher package is installed.
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.testbed";
const char* const STATIC_COPY = "testbed.static.yaml";

py::object configure_parser(py::object /*cls*/, py::object parser, py::object legacy_cli) {
    py::object group = parser.attr("add_argument_group")("Testbed");
    py::tuple flags = interop::is_true(legacy_cli) ? py::tuple(py::make_tuple("-testbed_file"))
                                                   : py::tuple(py::make_tuple("-t", "--testbed-file"));
    group.attr("add_argument")(*flags, py::arg("dest") = "testbed_file", py::arg("action") = "store",
                               py::arg("type") = interop::builtin("str"), py::arg("metavar") = "",
                               py::arg("help") = "Specify testbed file location");
    return group;
}

// A local testbed file must exist and be readable; it is copied as it is.
void check_and_copy_local_file(const interop::ModuleNames& g, py::handle testbed_file,
                               py::handle runtime_testbed) {
    py::object os = g["os"];
    if (!interop::is_true(os.attr("path").attr("exists")(testbed_file))) {
        interop::raise_object(g["input_errors"].attr("MissingInputError")(
            interop::percent("the provided testbed file %s does not exist", testbed_file)));
    }
    if (!interop::is_true(os.attr("access")(testbed_file, os.attr("R_OK")))) {
        interop::raise_object(g["input_errors"].attr("UnreadableInputError")(
            interop::percent("the provided testbed file %s is not readable", testbed_file)));
    }
    g["files"].attr("copy_file")(testbed_file, runtime_testbed);
}

void pre_job(const interop::ModuleNames& g, py::object self) {
    py::object runtime = self.attr("runtime");
    py::object job = runtime.attr("job");
    py::object testbed_file = runtime.attr("args").attr("testbed_file");
    if (!interop::is_true(testbed_file)) {
        job.attr("testbed") = py::none();
        return;
    }
    py::object logger = g["logger"];
    logger.attr("debug")("Verifying testbed file...");
    if (interop::is_true(testbed_file.attr("startswith")("source:"))) {
        py::object source = testbed_file.attr("replace")("source:", "");
        logger.attr("debug")(interop::percent("Using testbed loader '%s'.", source));
        job.attr("testbed") = g["loader"].attr("load")(py::arg("source") = source);
        return;
    }
    py::object runtime_testbed =
        g["os"].attr("path").attr("join")(runtime.attr("directory"), STATIC_COPY);
    if (!interop::is_true(py::str(testbed_file).attr("startswith")("http"))) {
        check_and_copy_local_file(g, testbed_file, runtime_testbed);
    }
    job.attr("testbed") = g["loader"].attr("load")(testbed_file);
    job.attr("testbed_file") = testbed_file;
    // A local file's byte copy is already there; an address is kept as the loaded
    // configuration, unless a copy exists.
    if (!interop::is_true(g["os"].attr("path").attr("isfile")(runtime_testbed))) {
        // a testbed holds the devices' credentials
        interop::with_new_file(runtime_testbed, "w", [&](py::object file) {
            g["yaml"].attr("dump")(job.attr("testbed").attr("raw_config"), file);
        }, interop::NewFile().owner_only());
    }
}

// Draws the topology; a job without a testbed has nothing to draw.
void post_job(const interop::ModuleNames& g, py::object self) {
    if (!interop::is_true(g["grapher_available"])) {
        return;
    }
    try {
        py::object runtime = self.attr("runtime");
        py::object testbed = runtime.attr("job").attr("testbed");
        if (!interop::is_true(testbed)) {
            return;
        }
        py::object mapper = g["TopologyGrapher"](testbed, py::arg("save_dir") = runtime.attr("directory"),
                                                 py::arg("clean_dot") = true,
                                                 py::arg("file_format") = "pdf");
        mapper.attr("topo_grapher")();
    } catch (py::error_already_set& error) {
        if (!interop::matches(error, interop::builtin("Exception"))) {
            throw;
        }
        g["logger"].attr("warning")(
            "The grapher has failed, if any files are created, they are corrupted");
    }
}

// Binds TopologyGrapher and sets grapher_available when the grapher package imports.
void import_grapher(py::module_& m) {
    m.attr("grapher_available") = false;
    py::object grapher;
    try {
        grapher = py::module_::import("vesmira");
    } catch (py::error_already_set& error) {
        if (!interop::matches(error, interop::builtin("ImportError"))) {
            throw;
        }
        return;
    }
    if (interop::has_attribute(grapher, "TopologyGrapher")) {
        m.attr("TopologyGrapher") = grapher.attr("TopologyGrapher");
        m.attr("grapher_available") = true;
    }
}

}  // namespace

PYBIND11_MODULE(testbed, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("files") = py::module_::import("zelkor.utils.files");
    m.attr("input_errors") = py::module_::import("zelkor.utils.input_errors");
    m.attr("yaml") = py::module_::import("yaml");
    m.attr("loader") = py::module_::import("zelkor.topology.loader");
    m.attr("logger") = interop::get_logger(MODULE);
    import_grapher(m);
    interop::ModuleNames g(m);

    py::object base = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    py::object cls = interop::make_class(MODULE, "TestbedPlugin", py::make_tuple(base), py::handle(),
                                         "Loads the job's testbed and draws its topology.");
    interop::def_classmethod(cls, "configure_parser", "(cls, parser, legacy_cli=True)",
                             &configure_parser);
    interop::def_method(cls, "pre_job", "(self, job)",
                        [g](py::object self, py::object /*job*/) { pre_job(g, self); });
    interop::def_method(cls, "post_job", "(self, job)",
                        [g](py::object self, py::object /*job*/) { post_job(g, self); });
    m.attr("TestbedPlugin") = cls;
}
