// LiveviewPlugin: the framework's log viewer (`zelkor logs view`) run beside the job on
// the run-information directory, stopped after it and, with keep-alive, put in place of
// the job process at its exit to serve the run's archive on the same host and port.
#include "ombrel/plugins/logs/logs.hpp"

namespace logs {

namespace {

using interop::is_true;

// The viewer is the `zelkor` command of the installation running the job, whatever
// the search path holds.
template <typename... Words>
py::list viewer_command(Words&&... words) {
    return py::module_::import("zelkor.cli.installation").attr("command")(
        std::forward<Words>(words)...);
}
// The viewer's secrets go through its environment, never its command line, which every
// local user can read: the key its addresses carry and the callback token.
const char* const KEY_VARIABLE = "ZELKOR_LOGS_VIEW_KEY";
const char* const CALLBACK_TOKEN_VARIABLE = "ZELKOR_LOGS_VIEW_CALLBACK_TOKEN";
const int KEY_BYTES = 16;

struct Option {
    const char* legacy_form;
    const char* new_form;
    const char* dest;
    const char* metavar;  // null: none
    const char* help;
};

// Every option but the first, which is added without destination or default.
const Option TEXT_OPTIONS[] = {
    {"-liveview_host", "--liveview-host", "liveview_host", "HOST",
     "Specify host for liveview server. Default is localhost"},
    {"-liveview_port", "--liveview-port", "liveview_port", "PORT",
     "Specify port for liveview server."},
    {"-liveview_hostname", "--liveview-hostname", "liveview_hostname", "HOSTNAME",
     "Displayed hostname for liveview."},
    {"-liveview_displayed_url", "--liveview-displayed-url", "liveview_displayed_url", nullptr,
     "Displayed url for liveview, for example, http://<liveview_hostname>:<port>"},
};

const Option KEEPALIVE = {"-liveview_keepalive", "--liveview-keepalive", "liveview_keepalive",
                          nullptr, "Keep log viewer server alive after the run finishes."};

const Option CALLBACK_OPTIONS[] = {
    {"-liveview_callback_url", "--liveview-callback-url", "liveview_callback_url", nullptr,
     "Specify quendal callback url for jenkins run."},
    {"-liveview_callback_token", "--liveview-callback-token", "liveview_callback_token", nullptr,
     "Specify quendal token for jenkins run."},
};

const char* form(const Option& option, bool legacy) {
    return legacy ? option.legacy_form : option.new_form;
}

py::kwargs option_kwargs(const Option& option) {
    py::kwargs kwargs;
    kwargs["dest"] = option.dest;
    kwargs["type"] = interop::builtin("str");
    if (option.metavar != nullptr) {
        kwargs["metavar"] = option.metavar;
    }
    kwargs["help"] = option.help;
    return kwargs;
}

void configure_parser(py::object /*cls*/, py::object parser, py::object legacy_cli) {
    const bool legacy = is_true(legacy_cli);
    py::object group = parser.attr("add_argument_group")("Liveview");
    group.attr("add_argument")(legacy ? "-liveview" : "--liveview",
                               py::arg("action") = "store_true",
                               py::arg("help") = "Starts a liveview server in a separate process");
    const char* defaults[] = {"localhost", "", "", ""};
    for (size_t i = 0; i < std::size(TEXT_OPTIONS); ++i) {
        py::kwargs kwargs = option_kwargs(TEXT_OPTIONS[i]);
        kwargs["default"] = defaults[i];
        group.attr("add_argument")(form(TEXT_OPTIONS[i], legacy), **kwargs);
    }
    group.attr("add_argument")(form(KEEPALIVE, legacy), py::arg("action") = "store_true",
                               py::arg("dest") = KEEPALIVE.dest, py::arg("default") = false,
                               py::arg("help") = KEEPALIVE.help);
    for (const Option& option : CALLBACK_OPTIONS) {
        group.attr("add_argument")(form(option, legacy), **option_kwargs(option));
    }
}

// The port the system gives a TCP socket bound to (host, 0), as text. The socket is
// closed before the viewer binds the port, so the viewer is told to reuse it.
py::str free_port(const interop::ModuleNames& g, py::handle host) {
    py::object probe = g["socket"].attr("socket")();
    try {
        probe.attr("bind")(py::make_tuple(host, 0));
        py::object address = probe.attr("getsockname")();
        py::str port(address[py::int_(-1)]);
        probe.attr("close")();
        return port;
    } catch (...) {
        probe.attr("close")();
        throw;
    }
}

// Why a viewer told to listen on `port` of `host` cannot: a text that is no port number,
// or an address that cannot be bound (taken, or a host that does not resolve); None when
// it can. The probe binds as the viewer does (the host's address family, a port of an
// ended connection reused) and lets the port go at once.
py::object listen_problem(const interop::ModuleNames& g, py::handle host, py::handle port) {
    py::str text(port);
    if (!is_true(text.attr("isascii")()) || !is_true(text.attr("isdigit")()) ||
        interop::as_long(interop::builtin("int")(text)) > 65535) {
        return interop::format("{!r} is not a port number", text);
    }
    py::object socket = g["socket"];
    py::object number = interop::builtin("int")(text);
    try {
        py::object stream = socket.attr("SOCK_STREAM");
        py::object family =
            socket.attr("getaddrinfo")(host, number, py::arg("type") = stream)[py::int_(0)][py::int_(0)];
        py::object probe = socket.attr("socket")(family, stream);
        try {
            probe.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
            probe.attr("bind")(py::make_tuple(host, number));
        } catch (...) {
            probe.attr("close")();
            throw;
        }
        probe.attr("close")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) {
            throw;
        }
        return interop::format("cannot listen on {}:{}: {}", host, text, error.value());
    }
    return py::none();
}

// The environment of the viewer child: the job's, with the key the plugin made for this
// run and the callback token when one was given.
py::dict viewer_environment(const interop::ModuleNames& g, py::object self, py::object args) {
    py::dict environment(g["os"].attr("environ"));
    environment[KEY_VARIABLE] = self.attr("viewer_key");
    environment.attr("pop")(CALLBACK_TOKEN_VARIABLE, py::none());
    py::object token = args.attr("liveview_callback_token");
    if (is_true(token)) {
        environment[CALLBACK_TOKEN_VARIABLE] = token;
    }
    return environment;
}

void pre_job(const interop::ModuleNames& g, py::object self) {
    // set first: post_job finds it also after a start that failed
    py::setattr(self, "liveview_process", py::none());
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    if (!is_true(args.attr("liveview"))) {
        return;
    }
    py::list command = viewer_command("logs", "view");
    command.append(py::str(runtime.attr("sabrin").attr("sabrin_dir")));
    command.append("--liveview");
    command.append("--host");
    command.append(args.attr("liveview_host"));
    // appends the option and the value of `dest` when that value is true; says whether
    auto append_if_set = [&command, &args](const char* dest, const char* option) {
        py::object value = args.attr(dest);
        const bool set = is_true(value);
        if (set) {
            command.append(option);
            command.append(value);
        }
        return set;
    };

    if (append_if_set("liveview_port", "--port")) {
        // passed on as given all the same: the viewer is the judge of its options
        py::object problem =
            listen_problem(g, args.attr("liveview_host"), args.attr("liveview_port"));
        if (!problem.is_none()) {
            g["logger"].attr("warning")(
                interop::format("The live log viewer cannot serve this run: {}", problem));
        }
    } else if (is_true(args.attr("liveview_keepalive"))) {
        py::setattr(args, "liveview_port", free_port(g, args.attr("liveview_host")));
        command.append("--port");
        command.append(args.attr("liveview_port"));
        command.append("--reuse-port");
    }
    append_if_set("liveview_hostname", "--hostname");
    append_if_set("liveview_displayed_url", "--displayed-url");
    if (append_if_set("liveview_callback_url", "--callback-url")) {
        command.append("--no-browser");
    }
    append_if_set("job_uid", "--job-uid");
    command.append("-q");

    // one key for the run: the viewer at exit serves the same addresses
    py::setattr(self, "viewer_key", g["secrets"].attr("token_urlsafe")(KEY_BYTES));
    py::setattr(self, "liveview_process",
                g["subprocess"].attr("Popen")(command, py::arg("env") =
                                                           viewer_environment(g, self, args)));
}

void post_job(const interop::ModuleNames& g, py::object self) {
    py::object process = self.attr("liveview_process");
    if (!process.is_none()) {
        // collected here, so that the job ends with no process of its own left running
        process.attr("terminate")();
        try {
            process.attr("wait")(py::arg("timeout") = 5);
        } catch (py::error_already_set& error) {
            if (!error.matches(g["subprocess"].attr("TimeoutExpired"))) {
                throw;
            }
            process.attr("kill")();
            process.attr("wait")();
        }
    }
    if (is_true(self.attr("runtime").attr("args").attr("liveview_keepalive"))) {
        g["atexit"].attr("register")(self.attr("hijack_main"));
    }
}

// Replaces the job process with a viewer of the run's archive.
void hijack_main(const interop::ModuleNames& g, py::object self) {
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    py::list command = viewer_command("logs", "view", "--archive", runtime.attr("archive"),
                                      "--host", args.attr("liveview_host"), "--port",
                                      args.attr("liveview_port"), "--no-browser", "--reuse-port");
    // the new image does not flush what this interpreter still holds for the console;
    // a console that is closed or gone keeps nothing to flush and stops no exec
    py::object sys = g["sys"];
    for (const char* stream : {"stdout", "stderr"}) {
        py::object file = sys.attr(stream);
        if (file.is_none()) {
            continue;
        }
        try {
            file.attr("flush")();
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
    py::object key = interop::getattr_or(self, "viewer_key", py::none());
    if (!key.is_none()) {
        g["os"].attr("environ")[KEY_VARIABLE] = key;
    }
    // The interpreter finds its environment (a virtual one) from the program path it
    // is called by, so that path is also the process's name.
    g["os"].attr("execv")(command[py::int_(0)], command);
}

}  // namespace

void define_liveview_plugin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls = plugin_class(g, "LiveviewPlugin");
    interop::def_classmethod(cls, "configure_parser", "(cls, parser, legacy_cli=True)",
                             &configure_parser);
    interop::def_method(cls, "pre_job", "(self)", [g](py::object self) { pre_job(g, self); });
    interop::def_method(cls, "post_job", "(self)", [g](py::object self) { post_job(g, self); });
    interop::def_method(cls, "hijack_main", "(self)",
                        [g](py::object self) { hijack_main(g, self); });
    m.attr("LiveviewPlugin") = cls;
}

}  // namespace logs
