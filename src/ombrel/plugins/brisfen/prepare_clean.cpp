// Clean-file preparation: which clean files and logical testbed apply, each local one
// checked and copied into the run-information directory, the clean configuration
// loaded, overridden and saved as the extended clean file, and the devices to clean
// chosen.
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

using namespace pybind11::literals;

std::string text(py::handle value) {
    return py::str(value);
}

// The task's own argument when its keyword arguments hold the key (whatever its
// value), else the command line's.
py::object task_or_option(py::handle task, py::handle args, const char* key) {
    py::object kwargs = task.attr("kwargs");
    if (kwargs.contains(key)) {
        return kwargs[key];
    }
    return args.attr(key);
}

// Raises FileNotFoundError or PermissionError for a local file that cannot be read;
// `what` names the file's role in the message.
void check_readable(const interop::ModuleNames& g, py::handle path, const std::string& what) {
    py::object os = g["os"];
    if (!is_true(os.attr("path").attr("isfile")(path))) {
        interop::raise(interop::builtin("FileNotFoundError"),
                       "the provided " + what + " " + text(path) + " does not exist");
    }
    if (!is_true(os.attr("access")(path, os.attr("R_OK")))) {
        interop::raise(interop::builtin("PermissionError"),
                       "the provided " + what + " " + text(path) + " is not readable");
    }
}

void copy_to_directory(const interop::ModuleNames& g, py::handle runtime, py::handle path,
                       const std::string& name) {
    g["copyfile"](path, g["os"].attr("path").attr("join")(runtime.attr("directory"), name));
}

void verify_and_copy_clean_files(const interop::ModuleNames& g, py::handle runtime,
                                 py::handle clean_files, const std::string& suffix) {
    py::object logger = g["logger"];
    logger.attr("debug")("Verifying clean files...");
    const auto count = static_cast<py::ssize_t>(py::len(clean_files));
    py::ssize_t index = 0;
    for (py::handle entry : clean_files) {
        ++index;
        if (is_true(py::str(entry).attr("startswith")("http"))) {
            continue;
        }
        check_readable(g, entry, "clean file");
        logger.attr("info")("Clean file " + text(entry) + " exists and is readable.");
        std::string name = count == 1
                               ? "testbed" + suffix + ".clean.yaml"
                               : "testbed" + suffix + ".clean" + std::to_string(index) + ".yaml";
        copy_to_directory(g, runtime, entry, name);
    }
}

// The devices to clean: the command line's selection, else the configuration's in its
// printed form, else None (the whole testbed).
py::object choose_clean_devices(py::handle args, py::handle clean_config) {
    py::object from_command_line = args.attr("clean_devices");
    if (!from_command_line.is_none()) {
        return from_command_line;
    }
    py::object configured = clean_config.attr("get")("clean_devices");
    if (!configured.is_none()) {
        py::list selection;
        selection.append(py::str(configured));
        return selection;
    }
    return py::none();
}

void prepare_clean(const interop::ModuleNames& g, py::object self, py::object task) {
    py::object logger = g["logger"];
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    logger.attr("debug")("Preparing clean");

    bool has_task = is_true(task);
    std::string suffix = has_task ? "_" + text(task.attr("taskid")) : "";
    self.attr("clean_files") =
        has_task ? task_or_option(task, args, "clean_files") : args.attr("clean_files");
    self.attr("logical_testbed_file") = has_task
                                            ? task_or_option(task, args, "logical_testbed_file")
                                            : args.attr("logical_testbed_file");

    py::object logical_testbed_file = self.attr("logical_testbed_file");
    if (is_true(logical_testbed_file)) {
        logger.attr("debug")("Verifying logical testbed file...");
        check_readable(g, logical_testbed_file, "logical testbed file");
        logger.attr("info")("The logical testbed file exists and is readable.");
        copy_to_directory(g, runtime, logical_testbed_file, "testbed" + suffix + ".logical.yaml");
    }

    py::object clean_files = self.attr("clean_files");
    if (is_true(clean_files)) {
        verify_and_copy_clean_files(g, runtime, clean_files, suffix);
    }

    if (is_true(args.attr("device_image_deprecated"))) {
        logger.attr("warning")(
            "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
    }
    if (is_true(args.attr("os_image_deprecated"))) {
        logger.attr("warning")(
            "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");
    }

    self.attr("image_sets") = g["get_image_sets"](args);
    py::object file_loader = g["BrisfenFileLoader"](
        "testbed"_a = runtime.attr("job").attr("testbed"),
        "logical_testbed_file"_a = self.attr("logical_testbed_file"),
        "invoke_clean"_a = args.attr("invoke_clean"));
    py::tuple sources = clean_files.is_none() ? py::tuple() : py::tuple(clean_files);
    self.attr("clean_config") =
        file_loader.attr("load")(*sources, "image_sets"_a = self.attr("image_sets"),
                                 "clean_separator"_a = args.attr("clean_separator"));

    logger.attr("info")(g["banner"]("Bringup/Clean Information"));
    self.attr("perform_config_override")();
    // the log and the extended file are records of the configuration, read by people:
    // secrets masked (a masked copy, the configuration in use keeps them)
    py::object shown = g["hide_secrets"](self.attr("clean_config"));
    logger.attr("info")(g["pprint"].attr("pformat")(shown) + py::str("\n"));

    self.attr("file_name") = py::str("testbed" + suffix + ".clean.extended.yaml");
    g["save_clean_config_to_file"](shown, runtime.attr("directory"),
                                   "file_name"_a = self.attr("file_name"));

    self.attr("clean_devices") = choose_clean_devices(args, self.attr("clean_config"));
}

}  // namespace

void define_prepare_clean(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "prepare_clean", "(self, job=None, task=None, reporter=None)",
        [g](py::object self, py::object /*job*/, py::object task, py::object /*reporter*/) {
            prepare_clean(g, self, task);
        });
}

}  // namespace brisfen
