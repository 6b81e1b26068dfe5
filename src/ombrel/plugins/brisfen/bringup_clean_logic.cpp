// The bring-up and clean sequence: bring-up, cleaner definitions renamed to the actual
// devices, the clean configuration reloaded with the just-in-time clean file, and, when
// clean is invoked, the clean run and the publication of the generated testbed. A
// failure tears the topology down, except one in the configuration steps that only
// means there is nothing to clean, when no clean was asked for. A clean that was asked
// for and did not run fails the sequence.
#include "ombrel/plugins/brisfen/keyword_call.hpp"
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

using namespace pybind11::literals;

// The clean files as positional arguments of the loader: none for None or an empty list.
py::tuple clean_file_arguments(py::handle clean_files) {
    if (!is_true(clean_files)) {
        return py::tuple();
    }
    return py::tuple(py::reinterpret_borrow<py::object>(clean_files));
}

// The just-in-time clean file for the reload: the file this bring-up wrote, which also
// becomes the first clean file (the clean files start with it when there were none),
// unless the user gave a clean file of the expected name, which then takes its role and
// leaves the clean files. A file of that name that this bring-up did not write (left by
// an earlier run, or by another task) is not read.
py::object choose_jit_clean_file(const interop::ModuleNames& g, py::handle self) {
    py::object path = g["os"].attr("path");
    py::object jit_clean_file =
        path.attr("join")(self.attr("runtime").attr("directory"), JIT_CLEAN_FILE);
    if (written_by_this_bringup(g, self, jit_clean_file)) {
        if (self.attr("clean_files").is_none()) {
            self.attr("clean_files") = py::list();
        }
        self.attr("clean_files").attr("insert")(0, jit_clean_file);
    } else if (is_true(path.attr("exists")(jit_clean_file))) {
        g["logger"].attr("warning")(
            py::str("Not reading {}: this bring-up did not write it.").format(jit_clean_file));
        jit_clean_file = py::none();
    }
    py::object clean_files = self.attr("clean_files");
    if (is_true(clean_files)) {
        for (py::handle clean_file : clean_files) {
            if (py::object(path.attr("basename")(clean_file)).equal(g["EXPECTED_FILENAME"])) {
                jit_clean_file = py::reinterpret_borrow<py::object>(clean_file);
                clean_files.attr("remove")(jit_clean_file);
                break;
            }
        }
    }
    return jit_clean_file;
}

void log_template_banner(const interop::ModuleNames& g, py::handle action) {
    bool applied = !action.equal(g["IGNORE_TEMPLATE"]) &&
                   (action.equal(g["OVERRIDE_TEMPLATE"]) || action.equal(g["MERGE_TEMPLATE"]));
    const char* title = applied ? "Bringup/Clean Information after applying clean templates"
                                : "Merged Clean Information";
    g["logger"].attr("info")(g["banner"](title));
}

void run_clean(const interop::ModuleNames& g, py::handle self, py::handle task,
               py::handle reporter, const py::list& cleandefs) {
    if (cleandefs.empty()) {
        raise_clean_error(g, "no cleaners have been defined in the clean files");
    }
    reporter.attr("start")();
    py::object clean_files = self.attr("clean_files");
    if (is_true(clean_files)) {
        reporter.attr("client").attr("add_extra")("clean_files"_a = clean_files);
    }
    self.attr("engine") = g["BrisfenEngine"].attr("from_cleandefs")(
        *cleandefs, "debug_"_a = self.attr("debug"), "reporter"_a = reporter);
    self.attr("do_clean")("task"_a = task);
    self.attr("apply_generated_testbed_config")("task"_a = task);
}

// The configuration steps after the bring-up; gives the cleaner definitions that the
// engine is built from.
py::list reload_configuration(const interop::ModuleNames& g, py::object self) {
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");

    py::list cleandefs(self.attr("clean_config")[py::str("cleaners")].attr("values")());
    g["update_cleandefs_with_actual_device_names"](runtime.attr("testbed"), *cleandefs);

    py::object jit_clean_file = choose_jit_clean_file(g, self);
    self.attr("clean_config") = g["BrisfenFileLoader"](
        "testbed"_a = runtime.attr("testbed"),
        "logical_testbed_file"_a = self.attr("logical_testbed_file"),
        "jit_clean_file"_a = jit_clean_file);
    self.attr("clean_config") = self.attr("clean_config").attr("load")(
        *clean_file_arguments(self.attr("clean_files")), "image_sets"_a = self.attr("image_sets"),
        "clean_template_action"_a = args.attr("clean_template_action"));

    log_template_banner(g, args.attr("clean_template_action"));
    self.attr("perform_config_override")("do_log"_a = false);
    py::object shown_config = g["hide_secrets"](self.attr("clean_config"));
    g["logger"].attr("info")(g["pprint"].attr("pformat")(shown_config) + py::str("\n"));
    g["save_clean_config_to_file"](shown_config, runtime.attr("directory"),
                                   "file_name"_a = self.attr("file_name"));
    call_with_keywords(g["BrisfenEngine"].attr("update_testbed"),
                       py::make_tuple(runtime.attr("testbed")),
                       self.attr("clean_config")[py::str("devices")]);
    return cleandefs;
}

bool clean_invoked(py::handle self) {
    return is_true(self.attr("runtime").attr("args").attr("invoke_clean"));
}

void do_bringup_clean_logic(const interop::ModuleNames& g, py::object self, py::object task,
                            py::object reporter) {
    try {
        self.attr("do_bringup_if_required")(task);
        py::list cleandefs;
        try {
            cleandefs = reload_configuration(g, self);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_TypeError) &&
                !error.matches(PyExc_AttributeError)) {
                throw;
            }
            if (clean_invoked(self)) {
                raise_clean_error(
                    g, "the clean configuration cannot be used (" + error_text(error) + ")", error);
            }
            interop::log_with_traceback(
                g["logger"], "exception",
                "Skipping clean since no cleaners have been defined in the clean_file.", error);
            return;
        }
        if (clean_invoked(self)) {
            run_clean(g, self, task, reporter, cleandefs);
        } else {
            g["logger"].attr("debug")(
                "Skipping clean since the -invoke_clean parameter was not specified.");
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        interop::HandlingScope handling(error);
        self.attr("undo_bringup_if_required")();
        throw;
    }
}

}  // namespace

void define_bringup_clean_logic(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(cls, "do_bringup_clean_logic", "(self, task=None, reporter=None)",
                        [g](py::object self, py::object task, py::object reporter) {
                            do_bringup_clean_logic(g, self, task, reporter);
                        });
}

}  // namespace brisfen
