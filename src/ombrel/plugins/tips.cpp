// TipsPlugin: one tip, chosen at random, printed when the job process exits.
//
// The table of tips is built once, at import: every module global named with an
// underscore and upper-case letters (keyed by that name in lower case, without the
// underscore), then what the installed packages offer through the entry-point group
// "zelkor_tips", later entries replacing earlier ones of the same key.
#include "interop/interop.hpp"

#include <string>

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.tips";

const char* const PARSER_REVISION_PAGE =
    "https://docs.zelkor.example/parsers/revising-an-existing-parser.html";

std::string abstraction_tip() {
    return std::string("\n    Did you hear? You can now make revisions to existing parsers! Follow the "
                       "link to find out more:\n        ") +
           PARSER_REVISION_PAGE + "\n";
}

const char* const LOGS_TIP =
    "\n    Try the following command to view your logs:\n        zelkor logs view\n";

// The module's own tips: its globals whose names the tips pattern matches.
py::dict builtin_tips(const py::module_& m) {
    py::dict tips;
    py::object pattern = m.attr("tips_regex");
    py::dict globals = m.attr("__dict__");
    for (auto item : globals) {
        if (interop::is_true(pattern.attr("match")(item.first))) {
            py::object lowered = item.first.attr("lower")();
            tips[lowered[py::slice(py::int_(1), py::none(), py::none())]] = item.second;
        }
    }
    return tips;
}

void print_tip(const interop::ModuleNames& g) {
    py::list tips(g["TIPS"].attr("values")());
    py::object tip = py::module_::import("random").attr("choice")(tips);
    py::str text = py::str("\nPro Tip\n-------") + py::str(tip);
    interop::builtin("print")(
        g["FgColour"].attr("for_stream")(text, py::module_::import("sys").attr("stdout")));
}

void define_module(py::module_& m) {
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    py::object colour = py::module_::import("zelkor.log.colour").attr("FgColour");
    m.attr("FgColour") = colour;
    m.attr("get_entry_points") =
        py::module_::import("zelkor.utils.import_utils").attr("get_entry_points");

    m.attr("_ABSTRACTION") = abstraction_tip();
    m.attr("_ABSTRACTION") = colour.attr("paint")(m.attr("_ABSTRACTION"), colour.attr("YELLOW"));
    m.attr("_LOGS") = LOGS_TIP;
    m.attr("tips_regex") = py::module_::import("re").attr("compile")("_[A-Z]+");

    py::dict tips = builtin_tips(m);
    m.attr("TIPS") = tips;
    for (py::handle entry_point : py::iter(m.attr("get_entry_points")("zelkor_tips"))) {
        tips.attr("update")(entry_point.attr("load")());
    }

    interop::ModuleNames g(m);
    py::object cls = interop::make_class(MODULE, "TipsPlugin",
                                         py::make_tuple(g["BasePlugin"]));
    interop::def_method(
        cls, "post_job", "(self, job)",
        [](py::object self, py::object /*job*/) {
            py::module_::import("atexit").attr("register")(self.attr("print_tip"));
        });
    interop::def_method(cls, "print_tip", "(self)", [g](py::object /*self*/) { print_tip(g); });
    m.attr("TipsPlugin") = cls;
}

}  // namespace

// The module is made the way PYBIND11_MODULE makes it, except that an error of the
// module's own code (a tip package that fails to load) fails the import as it is,
// not wrapped in an ImportError.
PYBIND11_MODULE_PYINIT(tips)

static int pybind11_exec_tips(PyObject* module) {
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        define_module(m);
        return 0;
    } catch (py::error_already_set& error) {
        error.restore();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}
