// zelkor.ombrel.pelrith: helpers for job files and for runs set up without a command
// line: runtime defaults, a fresh global runtime, file and directory helpers and the
// results-summary reader.
//
// Importing the module makes every listening socket of the process's multiprocessing
// support a file-system socket, and binds the module name `multiprocessing` to the
// fork start-method context.
#include <utility>
#include <vector>

#include "interop/interop.hpp"
#include "interop/lazy_import.hpp"

namespace py = pybind11;

namespace {

// The helpers below look up os, re, mock and the rest through this module name, so each name they
// ask for has to be bound in PYBIND11_MODULE first.
constexpr const char* MODULE = "zelkor.ombrel.pelrith";

// open(path, "r").read(), the file closed on every way out.
py::object read_text(py::handle path) {
    py::object stream = interop::builtin("open")(path, "r");
    py::object content;
    try {
        content = stream.attr("read")();
    } catch (py::error_already_set&) {
        // Closing comes before the rethrow, so a failed read, such as a decoding error, does not
        // leave the file open.
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return content;
}

// ---------------------------------------------------------------- file helpers

bool file_contains_str(py::object file, py::object text) {
    // A literal, case-sensitive substring test on the whole text; an empty string is found in
    // every file.
    return read_text(file).contains(text);
}

bool file_contains_regex(py::object file, py::object regex, py::object n_times) {
    py::object content = read_text(file);
    // Python's "%s" % regex: a value that is not a string becomes its text, while a tuple would be
    // unpacked as the format's arguments.
    py::object pattern = py::str("%s").attr("__mod__")(regex);
    py::object matches = interop::ModuleNames(MODULE)["re"].attr("findall")(pattern, content);
    // "unlimited" asks for at least one match; any other value must equal the exact count. findall
    // counts matches that do not overlap, so "aa" in "aaaa" gives 2, and n_times=0 holds only when
    // nothing matches.
    if (n_times.equal(py::str("unlimited"))) {
        return interop::is_true(matches);
    }
    return py::int_(py::len(matches)).equal(n_times);
}

// Removes only the files directly inside path; subdirectories and their contents stay. isfile
// follows links, so a link to a file is unlinked but a dangling link is left.
void empty_dir(py::object path) {
    py::object os = interop::ModuleNames(MODULE)["os"];
    for (py::handle name : os.attr("listdir")(path)) {
        py::object file_path = os.attr("path").attr("join")(path, name);
        try {
            if (interop::is_true(os.attr("path").attr("isfile")(file_path))) {
                os.attr("unlink")(file_path);
            }
        } catch (py::error_already_set& error) {
            // One entry that cannot be removed is printed and the loop goes on, while a
            // KeyboardInterrupt still ends it. listdir is outside the try, so a missing directory
            // raises.
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            interop::builtin("print")(error.value());
        }
    }
}

// Merges src into dst, which may already exist: files of the same name are overwritten and others
// in dst stay.
void copytree(py::object src, py::object dst, py::object symlinks, py::object ignore) {
    const interop::ModuleNames g(MODULE);
    py::object os = g["os"];
    if (!interop::is_true(os.attr("path").attr("exists")(dst))) {
        os.attr("makedirs")(dst);
    }
    for (py::handle item : os.attr("listdir")(src)) {
        py::object source = os.attr("path").attr("join")(src, item);
        py::object destination = os.attr("path").attr("join")(dst, item);
        if (interop::is_true(os.attr("path").attr("isdir")(source))) {
            // isdir follows links, so a linked directory is copied as a real one. The recursion
            // goes through the module's name, so a replacement bound there also handles the
            // subdirectories.
            g["copytree"](source, destination, symlinks, ignore);
        } else {
            g["shutil"].attr("copy2")(source, destination);
        }
    }
}

const char* const SUMMARY_KEYS[] = {"passed",  "aborted", "passx",   "failed",   "blocked",
                                    "skipped", "errored", "unknown", "never_ran"};

py::dict get_results_summary(py::object path) {
    const interop::ModuleNames g(MODULE);
    py::object os = g["os"];
    // Acts as Python's assert: under -O, __debug__ is false and the check is skipped, leaving an
    // unreadable file to fail in parse.
    if (interop::is_true(interop::builtin("__debug__")) &&
        !interop::is_true(os.attr("access")(path, os.attr("R_OK")))) {
        interop::raise_object(interop::builtin("AssertionError")());
    }
    py::object root = g["ET"].attr("parse")(path).attr("getroot")();
    py::dict summary;
    // The zeros fix the order of the keys, give absent results a count and serve below as the
    // filter of accepted tags.
    for (const char* key : SUMMARY_KEYS) {
        summary[key] = 0;
    }
    for (py::handle child : root) {
        py::object tag = child.attr("tag");
        // Only direct children of the root count. <passed>3</passed> sets passed to 3, an unknown
        // tag is ignored, a repeated tag keeps its last value, and an element without text makes
        // int raise.
        if (summary.contains(tag)) {
            summary[tag] = interop::builtin("int")(child.attr("text"));
        }
    }
    return summary;
}

// ---------------------------------------------------------------- runtime helpers

void reset_global_ombrel() {
    // Both modules must already be loaded, as sys.modules raises KeyError otherwise. The new
    // runtime is built before the package is touched, so a failing constructor leaves the old one
    // in place.
    py::object modules = interop::ModuleNames(MODULE)["sys"].attr("modules");
    py::object runtime = modules["zelkor.ombrel.main"].attr("OmbrelRuntime")();
    py::object package = modules["zelkor.ombrel"];
    package.attr("runtime") = runtime;
    package.attr("Task") = runtime.attr("tasks").attr("Task");
    package.attr("run") = runtime.attr("tasks").attr("run");
}

// Builds a new list on each call, so a change made through one runtime does not reach another.
py::list default_rerun_condition() {
    py::list condition;
    for (const char* result : {"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"}) {
        condition.append(result);
    }
    return condition;
}

void init_runtime(py::object runtime, py::object jobfile) {
    const interop::ModuleNames g(MODULE);
    // This is the live attribute dictionary of args: the update below overwrites attributes of the
    // same names and keeps the others.
    py::object destinations = runtime.attr("args").attr("__dict__");

    py::object none = py::none();
    py::bool_ no(false);
    const std::vector<std::pair<const char*, py::object>> defaults = {
        {"archive_dir", none},
        {"archive_name", none},
        {"branch", none},
        {"product", none},
        {"component", none},
        {"feature", none},
        {"owner", none},
        {"suite_name", none},
        {"test_suite", none},
        {"label", none},
        {"clean_devices", none},
        {"clean_files", none},
        {"clean_scope", py::str("job")},
        {"html_logs", no},
        {"image", none},
        {"invoke_clean", no},
        {"source_id", none},
        {"job_uid", none},
        {"jobfile", jobfile},
        {"logical_testbed_file", none},
        {"loglevel", py::int_(20)},
        {"mailhtml", no},
        {"meta", none},
        {"no_archive", no},
        {"no_archive_subdir", no},
        {"no_upload", no},
        {"no_upload_druvo", no},
        {"no_upload_kestrum", no},
        {"no_xml_report", no},
        {"nomail", no},
        {"release", none},
        {"rerun_condition", default_rerun_condition()},
        {"rerun_file", none},
        {"rerun_tasks", py::list()},
        {"sabrin_dir", none},
        {"subject", none},
        {"submitter", g["getpass"].attr("getuser")()},
        {"testbed_file", none},
        {"to_addrs", none},
        {"xunit", no},
    };
    py::dict mapping;
    for (const auto& [name, value] : defaults) {
        mapping[name] = value;
    }
    destinations.attr("update")(mapping);

    // BasePlugin's constructor calls synchro.dict(), so this must be set before plugins are
    // created for the runtime.
    runtime.attr("synchro") = g["multiprocessing"].attr("Manager")();
    runtime.attr("mail_report") = g["mock"].attr("Mock")();
    // A plain Mock accepts any call but not item assignment, so contents gets a real mapping.
    runtime.attr("mail_report").attr("contents") = g["OrderableDict"]();
}

}  // namespace

PYBIND11_MODULE(pelrith, m) {
    m.attr("getpass") = py::module_::import("getpass");
    py::module_ multiprocessing = py::module_::import("multiprocessing");
    // The flag is read when a listener's address is chosen, so listeners created before this
    // import keep theirs.
    py::module_::import("multiprocessing.util").attr("abstract_sockets_supported") = false;
    // Only this module's name is tied to fork; the process-wide default start method is unchanged.
    m.attr("multiprocessing") = multiprocessing.attr("get_context")("fork");
    for (const char* name : {"os", "shutil", "re", "sys"}) {
        m.attr(name) = py::module_::import(name);
    }
    interop::lazy_import(m, "ET", "xml.etree.ElementTree");
    interop::lazy_import(m, "mock", "unittest.mock");
    m.attr("OrderableDict") = py::module_::import("zelkor.datastructures").attr("OrderableDict");

    interop::def_function(m, "file_contains_str", "(_file, _str)", &file_contains_str);
    interop::def_function(m, "file_contains_regex", "(_file, _regex, n_times='unlimited')",
                          &file_contains_regex);
    interop::def_function(m, "empty_dir", "(path)", &empty_dir);
    interop::def_function(m, "copytree", "(src, dst, symlinks=False, ignore=None)", &copytree);
    interop::def_function(m, "get_results_summary", "(path)", &get_results_summary);
    interop::def_function(m, "reset_global_ombrel", "()", &reset_global_ombrel);
    interop::def_function(m, "init_runtime", "(runtime, jobfile=None)", &init_runtime);
}
