// MVReporter: the run's top reporter. It registers the metadata options, resolves the
// metadata, starts the report server and client before the job, hands out the job's
// and the plugins' reporters, and at the end generates the reports and shuts down.
#include "ombrel/reporter/mv/mv.hpp"

#include <array>

namespace mv {

namespace {

// One option in its two spellings. dest is the attribute that the parser sets on the parsed
// arguments, and init reads it by that name.
struct Option {
    const char* legacy;
    const char* modern;
    const char* dest;
    const char* help;
};

constexpr const char* kMetaHelp =
    "Specify some meta information as a dict. Supports a JSON string, a base64 encoded "
    "string, a URL, a file path, or an individual (\"=\" separated) key=value pair. Multiple "
    "values may be provided after one flag, and the flag can be used multiple times.";

// The size must follow the entries: with too few, the rest would hold null pointers, and
// configure_parser would build a std::string from null. Extra entries do not compile.
constexpr std::array<Option, 11> kOptions = {{
    {"-image", "--image", "image", "Specify the image under test"},
    {"-release", "--release", "release", "Specify the release being tested"},
    {"-branch", "--branch", "branch", "Specify the branch being tested"},
    {"-product", "--product", "product", "Specify the product being tested"},
    {"-component", "--component", "component", "Specify the component being tested"},
    {"-feature", "--feature", "feature", "Specify the feature being tested"},
    {"-owner", "--owner", "owner", "Specify the owner of the test being executed"},
    {"-label", "--label", "label", "Specify the label being tested"},
    {"-meta", "--meta", "meta", kMetaHelp},
    {"-source_id", "--source-id", "source_id", "QUENDAL source - eg. quendal-source@example.com"},
    {"-no_xml_report", "--no-xml-report", "no_xml_report", "Disable generation of the XML Report"},
}};

// Metadata resolved from a keyword, else the command line, in construction order.
constexpr std::array<const char*, 6> kFirstMetadata = {"image", "release", "branch",
                                                        "label", "meta",    "source_id"};
// Resolved after the names above, since a meta keyword can supply those that are still empty.
constexpr std::array<const char*, 4> kMetaFilled = {"product", "component", "feature", "owner"};

// Names the class explicitly because Python's super() without arguments works only inside a method
// written in a class body. The instance may also be a class, as configure_parser passes cls.
py::object super_of(py::handle instance) {
    return interop::builtin("super")(interop::ModuleNames(MODULE)["MVReporter"], instance);
}

py::object configure_parser(py::object cls, py::object parser, py::object legacy_cli) {
    // The base call supplies the argument group that the options are added to, and the same group
    // is returned to the caller.
    py::object group = super_of(cls).attr("configure_parser")(parser, legacy_cli);
    bool legacy = interop::is_true(legacy_cli);
    py::object str_type = interop::builtin("str");
    for (const Option& option : kOptions) {
        // Either spelling stores to the same place: -source_id and --source-id both set source_id.
        const char* flag = legacy ? option.legacy : option.modern;
        // Held as a std::string so that the comparisons below compare text and not pointers.
        std::string dest = option.dest;
        if (dest == "no_xml_report") {
            group.attr("add_argument")(flag, py::arg("dest") = dest,
                                       py::arg("action") = "store_true",
                                       py::arg("default") = false, py::arg("help") = option.help);
        } else if (dest == "meta") {
            // With nargs "+" and append each use of the flag adds a list: --meta a=1 b=2 --meta
            // c=3 gives [["a=1", "b=2"], ["c=3"]]. That nested list is what load_dict_from_cli
            // later receives.
            group.attr("add_argument")(flag, py::arg("dest") = dest, py::arg("type") = str_type,
                                       py::arg("metavar") = "", py::arg("nargs") = "+",
                                       py::arg("action") = "append", py::arg("default") = py::none(),
                                       py::arg("help") = option.help);
        } else {
            group.attr("add_argument")(flag, py::arg("dest") = dest, py::arg("type") = str_type,
                                       py::arg("metavar") = "", py::arg("default") = py::none(),
                                       py::arg("help") = option.help);
        }
    }
    return group;
}

// An empty keyword counts as not given: image="" with --image x yields x. The name must be a key
// of keywords, otherwise the lookup raises KeyError.
py::object keyword_or_cli(py::dict& keywords, py::handle cli, const char* name) {
    py::object value = keywords[name];
    return interop::is_true(value) ? value : cli.attr(name);
}

// The keyword-only metadata parameters of __init__, in the order of its signature.
constexpr const char* kInitParams =
    "(self, *args, image=None, release=None, branch=None, product=None, component=None, "
    "feature=None, owner=None, label=None, meta=None, source_id=None, **kwargs)";

void init(py::object self, py::object image, py::object release, py::object branch,
          py::object product, py::object component, py::object feature, py::object owner,
          py::object label, py::object meta, py::object source_id, py::tuple args,
          py::dict kwargs) {
    const interop::ModuleNames g(MODULE);
    py::dict keywords;
    keywords["image"] = image;
    keywords["release"] = release;
    keywords["branch"] = branch;
    keywords["product"] = product;
    keywords["component"] = component;
    keywords["feature"] = feature;
    keywords["owner"] = owner;
    keywords["label"] = label;
    keywords["meta"] = meta;
    keywords["source_id"] = source_id;

    // Has to run before the next line, which reads self.runtime; nothing in this function sets it.
    super_of(self).attr("__init__")(*args, **kwargs);
    py::object cli = self.attr("runtime").attr("args");

    for (const char* name : kFirstMetadata) {
        self.attr(name) = keyword_or_cli(keywords, cli, name);
    }
    py::object meta_keyword = keywords["meta"];
    py::object cli_meta = cli.attr("meta");
    // The loop above has stored the raw command-line lists in meta, so they are replaced by the
    // loaded dict. A meta keyword that is not empty wins, and the command line's meta is then not
    // loaded at all.
    if (!interop::is_true(meta_keyword) && interop::is_true(cli_meta)) {
        self.attr("meta") = g["load_dict_from_cli"](cli_meta);
    }
    for (const char* name : kMetaFilled) {
        self.attr(name) = keyword_or_cli(keywords, cli, name);
    }
    // Fills only gaps: meta={"feature": "boot"} sets feature to "boot" if neither the keyword nor
    // the option gave one. For a dict without the name, get returns None and the attribute stays
    // empty.
    if (interop::is_true(meta_keyword)) {
        for (const char* name : kMetaFilled) {
            if (!interop::is_true(self.attr(name))) {
                self.attr(name) = meta_keyword.attr("get")(name);
            }
        }
    }

    // XML generation is on unless the configuration says otherwise. The command-line flag is
    // applied afterwards and can only switch it off.
    py::object generate_xml = g["configuration"].attr("get")(g["XML_CONFIG"], true);
    if (interop::is_true(cli.attr("no_xml_report"))) {
        generate_xml = py::bool_(false);
    }
    self.attr("generate_xml") = generate_xml;
    // Both stay None until start runs; details relies on this to tell that there is no client yet.
    self.attr("server") = py::none();
    self.attr("client") = py::none();
}

// The order matters: the server is started before its socket path is read, and the client needs
// that path to connect.
void start(py::object self) {
    const interop::ModuleNames g(MODULE);
    g["logger"].attr("debug")("Creating instance to Reporter Server");
    py::object server =
        g["ReportServer"](py::arg("runtimedir") = self.attr("runtime").attr("directory"));
    // Stored before start_server is called, so the server object can be reached through self even
    // if starting it raises.
    self.attr("server") = server;
    server.attr("start_server")();
    self.attr("socketpath") = server.attr("_socketpath");
    py::object client = g["ReportClient"](py::arg("socketpath") = self.attr("socketpath"));
    self.attr("client") = client;
    client.attr("connect")();
    client.attr("enable_forked")();
}

void finish_report(py::object self, py::object client) {
    const interop::ModuleNames g(MODULE);
    const bool xml = interop::is_true(self.attr("generate_xml"));
    client.attr("generate_report")(py::arg("xml") = xml);
    if (xml) {
        try {
            client.attr("generate_xml")();
        } catch (py::error_already_set& error) {
            // Only ordinary exceptions are absorbed. KeyboardInterrupt and SystemExit pass on and
            // skip the client shutdown below, but stop still stops the server.
            if (!interop::matches(error, PyExc_Exception)) {
                throw;
            }
            // A failed XML report does not fail the end of the run: it is logged, its text is kept
            // on the reporter, and the client is closed as usual.
            interop::log_with_traceback(g["logger"], "error", "Error when generating XML:", error);
            // kept for the runner, which names the files not written in the mail too
            self.attr("xml_failure") = py::str(error.value());
        }
    }
    client.attr("disable_forked")();
    client.attr("close")();
}

// Whatever fails while the reports are made or the client is closed, the server is
// stopped before the failure passes on, so no server process outlives the run.
void stop(py::object self) {
    py::object client = self.attr("client");
    try {
        finish_report(self, client);
    } catch (py::error_already_set& error) {
        // If stopping the server fails as well, the newer error is the one raised.
        try {
            self.attr("server").attr("stop_server")();
        } catch (py::error_already_set& stop_error) {
            // Attaches the first failure as the context of the second, so a traceback shows both.
            // The call takes over a reference, hence the inc_ref.
            PyException_SetContext(stop_error.value().ptr(), error.value().inc_ref().ptr());
            throw;
        }
        // The server has stopped by now, and the caller gets the original failure unchanged.
        throw;
    }
    self.attr("server").attr("stop_server")();
}

// Gives None before start has made a client; after that each call builds a new Explorer on the
// same client.
py::object details(py::object self) {
    py::object client = self.attr("client");
    if (client.is_none()) {
        return py::none();
    }
    return interop::ModuleNames(MODULE)["Explorer"](client);
}

}  // namespace

void define_top_reporter(py::module_& m) {
    // The last argument is the type of the Reporter class itself, that is its metaclass, so that
    // the derived class is made with the same one.
    py::object cls = interop::make_class(MODULE, "MVReporter", py::make_tuple(m.attr("Reporter")),
                                         py::type::of(m.attr("Reporter")));
    interop::def_classmethod(cls, "configure_parser", "(cls, parser, legacy_cli=True)",
                             &configure_parser);
    interop::def_method(cls, "__init__", kInitParams, &init);
    interop::def_method(cls, "start", "(self)", &start);
    interop::def_method(cls, "stop", "(self)", &stop);
    interop::def_method(cls, "details", "(self)", &details);
    // Each call makes a new reporter. plugin and obj go by keyword because MVPluginReporter
    // declares them after *args, where a positional argument cannot reach them.
    interop::def_method(cls, "plugin", "(self, plugin, obj)",
                        [](py::object self, py::object plugin, py::object obj) {
                            return interop::ModuleNames(MODULE)["MVPluginReporter"](
                                py::arg("parent") = self, py::arg("plugin") = plugin,
                                py::arg("obj") = obj);
                        });
    // The job reporter's class is looked up in the module when child is called, so it need not be
    // defined before this class.
    interop::def_method(cls, "child", "(self)", [](py::object self) {
        return interop::ModuleNames(MODULE)["MVJobReporter"](py::arg("parent") = self);
    });
    m.attr("MVReporter") = cls;
}

}  // namespace mv
