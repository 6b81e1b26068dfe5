// holdane.main: one manifest profile run as a temporary bash job script under the
// supervisor, or described as JSON in a dry run.
#include "ombrel/manifest/holdane/holdane.hpp"

namespace holdane {

namespace {

struct Script {
    py::str stem;  // of the manifest's name: the job script's is the same
    py::str name;
    py::str jobpath;
};

Script locate_script(py::handle manifest, py::handle manifest_file) {
    bool follow_symlink = interop::is_true(manifest.attr("get")("follow_symlink"));
    if (!follow_symlink) {
        if (std::optional<ScriptPath> path = simple_script_path(manifest_file)) {
            return Script{path->stem, path->name, path->directory};
        }
    }
    py::object pathlib = py::module_::import("pathlib");
    py::object path = pathlib.attr("Path")(manifest_file);
    py::object file =
        path.attr("parent").attr("joinpath")(py::str(path.attr("stem")) + py::str(".py"));
    if (follow_symlink) {
        file = pathlib.attr("Path")(py::str(file.attr("resolve")()));
    }
    return Script{py::str(file.attr("stem")), py::str(file.attr("name")),
                  py::str(file.attr("parent"))};
}

// The named arguments and the raw ones that follow the generated argument text.
py::str argument_string(py::handle profile, py::handle manifest, py::handle cli_args,
                        py::object& script_arguments) {
    const interop::ModuleNames g(MODULE);
    py::list cli_arg_append;
    py::tuple manifest_arguments =
        py::tuple(g["normalize_arguments"](manifest.attr("get")("arguments", py::dict())));
    py::tuple profile_arguments =
        py::tuple(g["normalize_arguments"](profile.attr("get")("arguments", py::dict())));
    if (py::len(manifest_arguments) != 2 || py::len(profile_arguments) != 2) {
        interop::raise(interop::builtin("ValueError"),
                       "normalize_arguments must return (named, raw) arguments");
    }
    script_arguments = manifest_arguments[0];
    for (py::handle raw : manifest_arguments[1]) {
        cli_arg_append.append(raw);
    }
    for (py::handle raw : profile_arguments[1]) {
        cli_arg_append.append(raw);
    }
    script_arguments.attr("update")(profile_arguments[0]);
    py::object suite_name = manifest.attr("get")("name");
    if (interop::is_true(suite_name)) {
        py::dict entry;
        entry["suite-name"] = suite_name;
        script_arguments.attr("update")(entry);
    }

    py::list items = py::list(py::reinterpret_borrow<py::object>(cli_args));
    size_t separator = 0;
    while (separator < items.size() && !py::object(items[separator]).equal(py::str("--"))) {
        ++separator;
    }
    py::list cli_arg_list;
    for (size_t index = 0; index < separator; ++index) {
        cli_arg_list.append(items[index]);
    }
    // Arguments after "--" are data: each stays one word of the command line.
    for (size_t index = separator + 1; index < items.size(); ++index) {
        cli_arg_append.append(shell_quote(items[index]));
    }
    py::object parsed = g["parse_cli_args"](cli_arg_list);
    script_arguments = g["combine_cli_args_and_script_arguments"](parsed, script_arguments);
    py::str text = py::str(g["generate_argument_string"](script_arguments));
    if (py::len(cli_arg_append) != 0) {
        text = py::str(text + py::str(" ") + py::str(" ").attr("join")(cli_arg_append));
    }
    return text;
}

py::str dry_run(py::handle path, py::handle sources, py::handle environment_vars_dict,
                py::handle command_line, py::handle jobpath) {
    const interop::ModuleNames g(MODULE);
    // open() takes a number as a descriptor of this process: only a path names the file.
    if (!py::isinstance<py::str>(path) && !py::isinstance<py::bytes>(path) &&
        !py::isinstance(path, py::module_::import("os").attr("PathLike"))) {
        interop::raise(interop::builtin("TypeError"),
                       format("SAVE_JOB_JSON must be a file path, not {!r}", path)
                           .cast<std::string>());
    }
    py::str text = job_json(sources, environment_vars_dict, command_line, jobpath);
    g["logger"].attr("info")(format("Saving the json file in the path {}", path));
    // It holds the job's environment, secrets included: a new file (never one reached
    // through a link at that path) that only the user may read.
    interop::with_new_file(path, "w", [&](py::object file) { file.attr("write")(text); },
                           interop::NewFile().owner_only());
    g["logger"].attr("info")("Showing the json file contents \n");
    return text;
}

// The search path the job starts with leads to a launcher of this installation's
// `zelkor`, in the job directory: the manifest's default command runs the installation
// that runs the manifest, unless the runtime's setup files put another first. Gives the
// search path to restore.
py::object lead_search_path_to_installation(py::handle directory) {
    py::module_ os = py::module_::import("os");
    py::object bin = os.attr("path").attr("join")(directory, "bin");
    os.attr("mkdir")(bin, 0700);
    py::module_::import("zelkor.cli.installation").attr("write_launcher")(bin);
    py::object environ = os.attr("environ");
    py::object previous = environ.attr("get")("PATH");
    py::object rest = previous.is_none() ? os.attr("defpath") : previous;
    environ["PATH"] = py::str(bin) + py::str(os.attr("pathsep")) + py::str(rest);
    return previous;
}

void restore_search_path(py::handle previous) {
    py::object environ = py::module_::import("os").attr("environ");
    if (previous.is_none()) {
        environ.attr("pop")("PATH", py::none());
    } else {
        environ["PATH"] = previous;
    }
}

// Writes the job script (`script_contents`) and runs it; the log shows `shown_script`.
py::object run(const Script& script, py::handle script_contents, py::handle shown_script) {
    const interop::ModuleNames g(MODULE);
    py::object directory = make_job_directory();
    py::object jobfile = py::module_::import("os.path").attr("join")(
        directory, script.stem + py::str(".sh"));
    py::object result;
    py::object search_path = py::none();
    bool search_path_led = false;
    try {
        search_path = lead_search_path_to_installation(directory);
        search_path_led = true;
        g["logger"].attr("debug")(format("Saving job file {}", jobfile));
        // Arguments that came from undecodable bytes reach the job as those bytes.
        py::object file = interop::builtin("open")(jobfile, "w", py::arg("encoding") = "utf-8",
                                                   py::arg("errors") = "surrogateescape");
        try {
            file.attr("write")(script_contents);
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        g["logger"].attr("debug")(shown_script);
        g["logger"].attr("debug")(format("Executing job {}", jobfile));
        result = g["run_job"](jobfile, script.jobpath);
    } catch (...) {
        if (search_path_led) {
            restore_search_path(search_path);
        }
        remove_job_directory(directory);
        throw;
    }
    restore_search_path(search_path);
    remove_job_directory(directory);
    return result;
}

}  // namespace

py::object run_profile(py::object profile, py::object manifest, py::object manifest_file,
                       py::object cli_args) {
    const interop::ModuleNames g(MODULE);
    py::object runtime_name = profile.attr("get")("runtime", "system");
    py::object runtimes = manifest.attr("get")("runtimes", py::dict());
    py::dict defaults;
    defaults["source"] = py::list();
    defaults["environment"] = py::dict();
    py::object runtime = g["NestedAttrDict"](defaults);
    runtime.attr("update")(runtimes.attr("get")(runtime_name, py::dict()));
    if (interop::is_true(runtime.attr("get")("ixia"))) {
        runtime = g["update_runtime_ixia"](runtime);
    }
    py::object script_type = manifest.attr("get")("type");
    py::object command = manifest.attr("get")("command", g["SCRIPT_DEFAULTS"]["command"]);
    Script script = locate_script(manifest, manifest_file);

    py::object script_arguments;
    py::str arguments = argument_string(profile, manifest, cli_args, script_arguments);

    // The job's options and environment hold tokens and passwords: the log shows them
    // masked (the masking module is loaded only for a job that has options or an
    // environment, as the quoting module is).
    py::object masking = py::none();
    py::object shown_runtime = runtime;
    py::object shown_arguments = arguments;
    py::object shown_script_arguments = script_arguments;
    if (interop::is_true(arguments) || interop::is_true(script_arguments) ||
        interop::is_true(runtime.attr("get")("environment"))) {
        masking = py::module_::import("zelkor.utils.masking");
        shown_runtime = masking.attr("hide_secrets")(runtime);
        shown_arguments = masking.attr("hide_shell_command_secrets")(arguments);
        shown_script_arguments = masking.attr("hide_secrets")(script_arguments);
    }
    py::object log = interop::ModuleNames(MODULE)["logger"];
    log.attr("debug")(format("Script: {}", script.name));
    log.attr("debug")(format("Path: {}", script.jobpath));
    log.attr("debug")(format("Type: {}", script_type));
    log.attr("debug")(format("Runtime: {}", shown_runtime));
    log.attr("debug")(format("Arguments: {}", shown_script_arguments));
    log.attr("debug")(format("CLI arguments: {}", shown_arguments));
    log.attr("debug")(format(
        "Profile: {}", masking.is_none() ? profile : masking.attr("hide_secrets")(profile)));

    py::str sources = environment_sources(runtime);
    py::str vars = environment_vars(runtime);
    py::dict environment_vars_dict;
    for (py::handle pair : pairs(runtime.attr("environment"))) {
        environment_vars_dict[pair[py::int_(0)]] = pair[py::int_(1)];
    }
    // The script's name is data too: quoted for bash like the arguments.
    py::str command_line = format("{} {} {}", command, shell_quote(script.name), arguments);
    py::str script_contents = job_script(sources, vars, command_line);
    py::str shown_script = script_contents;
    if (!masking.is_none()) {
        shown_script = job_script(
            sources, environment_vars(runtime, masking),
            format("{} {} {}", command, shell_quote(script.name), shown_arguments));
    }

    if (!interop::is_true(manifest.attr("get")("SAVE_JOB_JSON"))) {
        log.attr("info")(format("Executing: {} {} {}", command, script.name, shown_arguments));
    }
    py::object json_path = manifest.attr("get")("SAVE_JOB_JSON");
    if (interop::is_true(json_path)) {
        return dry_run(json_path, sources, environment_vars_dict, command_line, script.jobpath);
    }
    return run(script, script_contents, shown_script);
}

}  // namespace holdane
