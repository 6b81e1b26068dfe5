// JenkinsSabrin: the run information of a run driven by a Jenkins build server.
//
// Every instance owns a fresh temporary directory; the run-information and archive
// directories default to folders inside it when neither the caller nor the command
// line names them. The command line gains the archive-file option, and the clean-up
// removes the temporary directory unless the run makes no archive.
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.sabrin.jenkins";
const char* const ARCHIVE_FILE_HELP = "specific path/file to store archive as";

using interop::is_true;

// `value or next()`: the next source is read only when the value is unset or empty.
template <typename Next>
py::object or_else(py::object value, Next&& next) {
    return is_true(value) ? value : next();
}

py::object configure_parser(py::handle jenkins, py::object cls, py::object parser,
                            py::object legacy_cli) {
    py::object options =
        interop::builtin("super")(jenkins, cls).attr("configure_parser")(parser, legacy_cli);
    options.attr("add_argument")(is_true(legacy_cli) ? "-archive_file" : "--archive-file",
                                 py::arg("type") = interop::builtin("str"),
                                 py::arg("metavar") = "", py::arg("default") = py::none(),
                                 py::arg("dest") = "archive_file",
                                 py::arg("help") = ARCHIVE_FILE_HELP);
    return options;
}

void init(py::handle jenkins, py::object self, py::object runtime, py::object archive_file,
          py::object archive_dir, py::object sabrin_dir, py::dict kwargs,
          const interop::ModuleNames& g) {
    py::object tempdir = g["tempfile"].attr("TemporaryDirectory")(py::arg("prefix") = "ombrel_");
    py::setattr(self, "tempdir", tempdir);
    py::object join = g["os"].attr("path").attr("join");
    archive_dir = or_else(archive_dir, [&] {
        return or_else(runtime.attr("args").attr("archive_dir"),
                       [&] { return join(tempdir.attr("name"), "archive"); });
    });
    sabrin_dir = or_else(sabrin_dir, [&] {
        return or_else(runtime.attr("args").attr("sabrin_dir"),
                       [&] { return join(tempdir.attr("name"), "sabrin"); });
    });
    interop::builtin("super")(jenkins, self)
        .attr("__init__")(py::arg("runtime") = runtime, py::arg("archive_dir") = archive_dir,
                          py::arg("sabrin_dir") = sabrin_dir, **kwargs);
    py::setattr(self, "archive_file", or_else(archive_file, [&] {
                    return or_else(self.attr("runtime").attr("args").attr("archive_file"),
                                   [&] { return py::object(self.attr("archive_file")); });
                }));
}

void define_jenkins_sabrin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls = interop::make_class(MODULE, "JenkinsSabrin", py::make_tuple(g["Sabrin"]));

    interop::def_classmethod(
        cls, "configure_parser", "(cls, parser, legacy_cli=True)",
        [cls](py::object cls_, py::object parser, py::object legacy_cli) {
            return configure_parser(cls, cls_, parser, legacy_cli);
        });

    interop::def_method(
        cls, "__init__",
        "(self, runtime, archive_file=None, archive_dir=None, sabrin_dir=None, **kwargs)",
        [cls, g](py::object self, py::object runtime, py::object archive_file,
                 py::object archive_dir, py::object sabrin_dir, py::dict kwargs) {
            init(cls, self, runtime, archive_file, archive_dir, sabrin_dir, kwargs, g);
        });

    // Without an archive the run-information directory is the only copy of the run's
    // files: a temporary directory that holds them is then kept for good, not removed
    // when its object goes at interpreter exit. One left empty (both directories named
    // elsewhere) is removed.
    interop::def_method(cls, "cleanup", "(self)", [g](py::object self) {
        py::object tempdir = self.attr("tempdir");
        if (is_true(self.attr("no_archive"))) {
            try {
                g["os"].attr("rmdir")(tempdir.attr("name"));
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_OSError)) {
                    throw;
                }
            }
            tempdir.attr("_finalizer").attr("detach")();
        } else {
            tempdir.attr("cleanup")();
        }
    });

    m.attr("JenkinsSabrin") = cls;
}

}  // namespace

PYBIND11_MODULE(jenkins, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("tempfile") = py::module_::import("tempfile");
    m.attr("Sabrin") = py::module_::import("zelkor.ombrel.sabrin.base").attr("Sabrin");
    m.attr("logger") = interop::get_logger(MODULE);

    interop::ModuleNames g(m);
    define_jenkins_sabrin(m, g);
}
