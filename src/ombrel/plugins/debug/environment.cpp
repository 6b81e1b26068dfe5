// The environment dump: after the framework's installation check, env.txt records the
// runtime's environment values, the process environment (the values of configured
// names only encrypted), the installed packages, the runner configuration and the Tcl
// packages of a Tcl installation on the search path.
#include "ombrel/plugins/debug/debug.hpp"

namespace debug {

namespace {

const char* const ENV_FILE = "env.txt";

py::object exception_type() { return interop::builtin("Exception"); }

// The check is the "version check" command of the installation that runs this job: its
// interpreter runs the command's module, so a `zelkor` of another installation earlier on
// the search path, or none there at all, changes nothing. It runs in the job's working
// directory, which may be shared with other users: -P keeps that directory off the
// module search path (where -m would put it first), so nothing planted there is imported;
// the installation is still found wherever it was installed, editable ones included.
py::list version_check_command(const interop::ModuleNames& g) {
    py::list command;
    for (py::object word : {py::object(g["sys"].attr("executable")), py::object(py::str("-P")),
                            py::object(py::str("-m")),
                            py::object(py::str("zelkor")), py::object(py::str("version")),
                            py::object(py::str("check"))}) {
        command.append(word);
    }
    return command;
}

// The command may be started before the stage that needs its answer, so that it runs
// while the job is being set up; the module keeps it under this name until the check
// takes it. The check takes it only in the process that started it, where the command,
// the environment and the working directory are still what they were at its start:
// then its answer is the one a check started now would give.
const char* const STARTED_CHECK = "_started_check";

py::tuple check_conditions(const interop::ModuleNames& g, py::handle command) {
    py::object os = g["os"];
    return py::make_tuple(os.attr("getpid")(), py::dict(os.attr("environ")), os.attr("getcwd")(),
                          command);
}

bool started_here(const interop::ModuleNames& g, py::handle started) {
    if (started.is_none()) {
        return false;
    }
    py::object conditions = started[py::int_(0)];
    py::object pid = conditions[py::int_(0)];
    return pid.equal(g["os"].attr("getpid")());
}

// Ends a started check that no one will take, and collects it.
void end_check(py::handle process) {
    process.attr("kill")();
    process.attr("communicate")();
}

void start_zelkor_version_check(const interop::ModuleNames& g, py::module_ m) {
    py::object started = m.attr(STARTED_CHECK);
    if (started_here(g, started)) {
        m.attr(STARTED_CHECK) = py::none();
        end_check(started[py::int_(1)]);
    }
    py::object subprocess = g["subprocess"];
    py::list command = version_check_command(g);
    py::object process = subprocess.attr("Popen")(
        command, py::arg("universal_newlines") = true, py::arg("stdout") = subprocess.attr("PIPE"),
        py::arg("stderr") = subprocess.attr("STDOUT"));
    m.attr(STARTED_CHECK) = py::make_tuple(check_conditions(g, command), process);
}

void drop_started_zelkor_version_check(const interop::ModuleNames& g, py::module_ m) {
    py::object started = m.attr(STARTED_CHECK);
    if (started_here(g, started)) {
        m.attr(STARTED_CHECK) = py::none();
        end_check(started[py::int_(1)]);
    }
}

// The started check that this call may take (see STARTED_CHECK), or None; a started one
// that it may not take is ended.
py::object take_started_check(const interop::ModuleNames& g, py::module_ m, py::handle command) {
    py::object started = m.attr(STARTED_CHECK);
    if (!started_here(g, started)) {
        return py::none();
    }
    m.attr(STARTED_CHECK) = py::none();
    py::object process = started[py::int_(1)];
    py::object conditions = started[py::int_(0)];
    if (conditions.equal(check_conditions(g, command))) {
        return process;
    }
    end_check(process);
    return py::none();
}

// The output and exit status of a started check, collected as check_output collects
// those of the command it starts (killed when the wait is interrupted).
std::pair<py::object, py::object> finish_check(py::object process) {
    py::object output;
    try {
        output = process.attr("communicate")()[py::int_(0)];
    } catch (py::error_already_set& error) {
        process.attr("kill")();
        process.attr("__exit__")(error.type(), error.value(), error.trace());
        throw;
    }
    process.attr("__exit__")(py::none(), py::none(), py::none());
    return {output, process.attr("returncode")};
}

// A check that a stop of the run ended (Ctrl+C reaches the whole process group) said
// nothing about the installation: the stage ends by the stop instead.
[[noreturn]] void raise_installation_error(const interop::ModuleNames& g, py::handle output) {
    py::module_::import("zelkor.utils.sig_handlers").attr("check_stop")();
    py::object failure = g["InstallationError"](output);
    failure.attr("__suppress_context__") = true;
    interop::raise_object(failure);
}

void check_zelkor_version(const interop::ModuleNames& g, py::module_ m) {
    py::object subprocess = g["subprocess"];
    py::list command = version_check_command(g);
    py::object started = take_started_check(g, m, command);
    if (!started.is_none()) {
        auto [output, status] = finish_check(started);
        if (!status.equal(py::int_(0))) {
            raise_installation_error(g, output);
        }
        return;
    }
    try {
        subprocess.attr("check_output")(command, py::arg("universal_newlines") = true,
                                        py::arg("stderr") = subprocess.attr("STDOUT"));
    } catch (py::error_already_set& error) {
        if (!interop::matches(error, subprocess.attr("CalledProcessError"))) {
            throw;
        }
        raise_installation_error(g, error.value().attr("output"));
    }
}

void write_runtime_values(const interop::ModuleNames& g, py::object fh, py::object runtime_env) {
    fh.attr("write")("Runtime Values\n==============\n");
    fh.attr("write")(g["pprint"].attr("pformat")(g["recursive_cast"](runtime_env, interop::builtin("dict"))));
}

// The masking settings, read anew at each call.
py::object hide_settings(const interop::ModuleNames& g) {
    return g["configuration"]
        .attr("get")(g["CNF_SEC"], py::dict())
        .attr("get")(g["CNF_ENV"], py::dict());
}

py::object encoded(const interop::ModuleNames& g, py::handle value) {
    py::object secret = g["SecretString"].attr("from_plaintext")(value);
    return g["ENCODED_STR_PATTERN"].attr("format")(py::str(secret.attr("data")));
}

// The value as env.txt shows it: encoded when the name matches the hide pattern (without
// one configured, when it is a name that commonly holds a secret), and (again) when it
// stands in the hide list; the user-info of every address in it hidden.
py::object shown_value(const interop::ModuleNames& g, py::handle name, py::object value) {
    py::object pattern = hide_settings(g).attr("get")(g["CNF_HIDE_PAT"]);
    const bool hidden_by_name =
        pattern.is_none() ? interop::is_true(g["is_secret_name"](name))
                          : interop::is_true(pattern) &&
                                interop::is_true(g["re"].attr("match")(pattern, name));
    if (hidden_by_name) {
        value = encoded(g, value);
    }
    py::object hidden = hide_settings(g).attr("get")(g["CNF_HIDE_LIST"], py::list());
    if (py::isinstance<py::str>(hidden)) {
        hidden = hidden.attr("split")();
    }
    if (hidden.contains(name)) {
        value = encoded(g, value);
    }
    // an address in a value (DATABASE_URL, https_proxy) shows no user-info
    return g["hide_user_info"](value);
}

void write_env_variables(const interop::ModuleNames& g, py::object fh) {
    fh.attr("write")("\n\nEnvironment Variables\n=====================\n");
    py::object environ = g["os"].attr("environ");
    for (py::handle name : interop::builtin("sorted")(environ)) {
        py::object value = shown_value(g, name, environ[name]);
        try {
            fh.attr("write")(py::str("{:<25}: {}\n").format(name, value));
        } catch (py::error_already_set& error) {
            if (interop::matches(error, interop::builtin("UnicodeEncodeError"))) {
                fh.attr("write")(py::str(name) + py::str(": <Could not print - Not supported encoding>\n"));
            } else if (!interop::matches(error, exception_type())) {
                throw;
            }
        }
    }
}

void write_pip_pkgs(const interop::ModuleNames& g, py::object fh) {
    fh.attr("write")("\n\nPip Installed Packages\n======================\n");
    for (py::handle package : g["get_pip_pkgs"]()) {
        py::str name(package["name"]);
        py::str version(package["version"]);
        py::object path = py::str(package["path"]).attr("strip")("()");
        fh.attr("write")(py::str("{:<35}{:<10}{:<50}\n").format(name, version, path));
    }
}

void write_tcl_pkgs(const interop::ModuleNames& g, py::object fh) {
    fh.attr("write")("\n\nTcl Packages\n============\n");
    py::object output;
    try {
        output = g["subprocess"].attr("check_output")(py::make_tuple("teacup", "list", "--at-default"),
                                                      py::arg("universal_newlines") = true);
    } catch (py::error_already_set& error) {
        if (!interop::matches(error, exception_type())) {
            throw;
        }
        if (interop::matches(error, interop::builtin("OSError")) &&
            error.value().attr("errno").equal(g["errno"].attr("ENOENT"))) {
            fh.attr("write")("Not in a Tcl environment: teacup does not exist");
            return;
        }
        fh.attr("write")("Failed to collect teacup packages...\n");
        interop::HandlingScope handling(error);
        g["traceback"].attr("print_exc")(py::arg("file") = fh);
        return;
    }
    fh.attr("write")(output);
}

void pre_job(const interop::ModuleNames& g, py::object self) {
    g["check_zelkor_version"]();
    py::object runtime = self.attr("runtime");
    py::object path = g["os"].attr("path").attr("join")(runtime.attr("directory"), ENV_FILE);
    // env.txt holds the job's environment: a new file readable by its owner alone, which
    // keeps what was written when a section fails.
    interop::with_new_file(path, "w", [&](py::object fh) {
        g["write_runtime_values"](py::arg("fh") = fh, py::arg("runtime_env") = runtime.attr("env"));
        g["write_env_variables"](py::arg("fh") = fh);
        g["write_pip_pkgs"](py::arg("fh") = fh);
        fh.attr("write")("\n\nOmbrel Configuration\n====================\n");
        py::object configuration = runtime.attr("configuration");
        py::dict sections;
        sections["components"] = configuration.attr("components");
        sections["plugins"] = configuration.attr("plugins");
        // plugin arguments hold tokens and passwords: shown masked
        fh.attr("write")(g["pprint"].attr("pformat")(
            g["recursive_cast"](g["hide_secrets"](sections), interop::builtin("dict"))));
        g["write_tcl_pkgs"](py::arg("fh") = fh);
    }, interop::NewFile().owner_only().keeping_partial());
}

}  // namespace

void define_environment_dump(py::module_& m, const interop::ModuleNames& g) {
    m.attr("InstallationError") = interop::make_class(MODULE, "InstallationError",
                                                      py::make_tuple(exception_type()));
    m.attr(STARTED_CHECK) = py::none();
    interop::def_function(m, "check_zelkor_version", "()",
                          [g, m]() { check_zelkor_version(g, m); });
    interop::def_function(m, "start_zelkor_version_check", "()",
                          [g, m]() { start_zelkor_version_check(g, m); },
                          "Starts the installation check that check_zelkor_version takes.");
    interop::def_function(m, "drop_started_zelkor_version_check", "()",
                          [g, m]() { drop_started_zelkor_version_check(g, m); },
                          "Ends and collects a started installation check not taken.");
    interop::def_function(
        m, "write_runtime_values", "(fh, runtime_env)",
        [g](py::object fh, py::object runtime_env) { write_runtime_values(g, fh, runtime_env); });
    interop::def_function(
        m, "write_env_variables", "(fh)", [g](py::object fh) { write_env_variables(g, fh); });
    interop::def_function(
        m, "write_pip_pkgs", "(fh)", [g](py::object fh) { write_pip_pkgs(g, fh); });
    interop::def_function(
        m, "write_tcl_pkgs", "(fh)", [g](py::object fh) { write_tcl_pkgs(g, fh); });

    py::object cls = make_plugin_class(g, "EnvironmentDebugPlugin",
                                       "Checks the installation and writes env.txt.");
    interop::def_method(cls, "pre_job", "(self, job)",
                        [g](py::object self, py::object /*job*/) { pre_job(g, self); });
    m.attr("EnvironmentDebugPlugin") = cls;
}

}  // namespace debug
