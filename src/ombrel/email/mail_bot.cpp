// MailBot: the context manager around a run that mails the run's report, or a crash
// report when an Exception leaves the run.
#include "ombrel/email/email.hpp"

namespace ombrel::email {

namespace {

// Leaving the `with` block picks a report, has its create_email build the message, logs the
// message's text and then sends it unless `nomail` is true. An Exception that ended the run
// becomes a crash report and is swallowed, with `caught_exception` left as the trace of it; a
// KeyboardInterrupt or SystemExit passes on with no mail. Settings are fixed at construction: a
// true constructor argument wins over the command line, which wins over the configuration
// (subject) or the environment's user (recipients). An Exception raised by the sending is logged
// and goes no further.
const char* const SEND_FAILURE =
    "Missing SMTP server configuration, or failed to reach/authenticate/send mail. "
    "Result notification email failed to send.";

// One command line option: its spelling on the legacy and the new command line, the attribute of
// the parsed arguments it fills, and whether it is a switch (`flag`) or takes a value.
struct MailingOption {
    const char* legacy;
    const char* modern;
    const char* dest;
    bool flag;
    const char* help;
};

// init reads each `dest` from runtime.args by the same name, so a name changed here must change
// there too.
const MailingOption MAILING_OPTIONS[] = {
    {"-no_mail", "--no-mail", "nomail", true, "disable report email notifications"},
    {"-mailto", "--mail-to", "to_addrs", false, "list of report email recipients"},
    {"-mail_subject", "--mail-subject", "subject", false, "report email subject header"},
    {"-mail_html", "--mail-html", "mailhtml", true, "enable html format report email"},
};

// `first or second()`: the second source is read only when the first value is false.
template <typename Next>
py::object or_else(py::object value, Next&& next) {
    // False means Python truth: None, an empty string and an empty list all fall through to the
    // next source.
    return is_true(value) ? value : next();
}

py::object configure_parser(py::object, py::object parser, py::object legacy_cli) {
    py::object group = parser.attr("add_argument_group")("Mailing");
    bool legacy = is_true(legacy_cli);
    for (const MailingOption& option : MAILING_OPTIONS) {
        const char* name = legacy ? option.legacy : option.modern;
        if (option.flag) {
            group.attr("add_argument")(name, py::arg("dest") = option.dest,
                                       py::arg("action") = "store_true",
                                       py::arg("default") = false, py::arg("help") = option.help);
        } else {
            // The value arrives as one string, for the recipients too. Left out, it is None, which
            // init takes as not given.
            group.attr("add_argument")(name, py::arg("dest") = option.dest,
                                       py::arg("type") = interop::builtin("str"),
                                       py::arg("metavar") = "", py::arg("default") = py::none(),
                                       py::arg("help") = option.help);
        }
    }
    return parser;
}

void init(py::object self, py::object runtime, py::object from_addrs, py::object to_addrs,
          py::object subject, py::object nomail, py::object mailhtml, py::object smtp,
          py::object default_domain) {
    const interop::ModuleNames g(MODULE);
    g["Component"].attr("__init__")(self, runtime);
    py::object args = runtime.attr("args");
    // A subject still false after the three sources is left alone: exit_context then keeps the
    // report's own subject.
    self.attr("subject") = or_else(subject, [&] {
        return or_else(args.attr("subject"), [&] {
            return g["cfg"].attr("get")(g["EMAIL_SUBJECT_CFG"]);
        });
    });
    // The constructor can only turn a switch on: `nomail=False`, like `mailhtml=False` below,
    // still reads the command line option.
    self.attr("nomail") = or_else(nomail, [&] { return args.attr("nomail"); });
    self.attr("mailhtml") = or_else(mailhtml, [&] { return args.attr("mailhtml"); });
    self.attr("from_addrs") =
        or_else(from_addrs, [&] { return runtime.attr("env").attr("user"); });
    self.attr("to_addrs") = or_else(to_addrs, [&] {
        return or_else(args.attr("to_addrs"), [&] { return runtime.attr("env").attr("user"); });
    });
    self.attr("smtp") = smtp;
    self.attr("default_domain") = default_domain;
    self.attr("caught_exception") = false;
}

py::object build_message(py::object report, py::object self) {
    return report.attr("create_email")(self.attr("from_addrs"), self.attr("to_addrs"),
                                       self.attr("mailhtml"), self.attr("default_domain"));
}

// The entries of `smtp` become the keyword arguments of the message's send(). An Exception stops
// here, so a mail that cannot go out does not change how the run ends; a KeyboardInterrupt goes on
// to the caller.
void send_report(py::object self, py::object message, py::object logger) {
    try {
        logger.attr("info")("Sending report email...");
        py::dict keywords;
        // Merging into a fresh dict takes a mapping of another type as well, and leaves the bot's
        // own `smtp` unchanged.
        if (PyDict_Merge(keywords.ptr(), self.attr("smtp").ptr(), 1) != 0) {
            throw py::error_already_set();
        }
        py::object send_message = message.attr("send");
        // PyObject_Call gives a new reference, or null with the Python error set. The steal takes
        // over that reference, and the null check turns the error into the C++ exception handled
        // below.
        py::object sent = py::reinterpret_steal<py::object>(
            PyObject_Call(send_message.ptr(), py::tuple().ptr(), keywords.ptr()));
        if (!sent) {
            throw py::error_already_set();
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        const interop::ModuleNames g(MODULE);
        // Tested before the general failure, so that a stopped run does not get the hint about the
        // SMTP configuration.
        if (interop::matches(error, g["sig_handlers"].attr("Stopped"))) {
            // the mail of a stopped run was given up: its one line says why
            logger.attr("warning")(py::str(error.value()));
            return;
        }
        // The hint is logged at info level, but its cause and traceback only at debug level.
        logger.attr("info")(SEND_FAILURE);
        interop::log_with_traceback(logger, "debug", "SMTP Failure Cause:", error);
    }
}

// The return value decides what Python does with the exception: true swallows it, false lets it go
// on. After a normal end the three exception arguments are None, which selects the run's own
// report.
bool exit_context(py::object self, py::object exc_type, py::object exc_value, py::object exc_tb) {
    const interop::ModuleNames g(MODULE);
    py::object logger = g["logger"];
    py::object message;
    if (is_true(exc_type)) {
        if (!PyObject_IsSubclass(exc_type.ptr(), PyExc_Exception)) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            return false;
        }
        py::dict keywords;
        keywords["runtime"] = self.attr("runtime");
        // The same triple that sys.exc_info() gives; the crash report's format_content unpacks it.
        keywords["contents"] = py::make_tuple(exc_type, exc_value, exc_tb);
        py::object subject = self.attr("subject");
        // Passed only when set, since an explicit empty value would replace the crash report's
        // default subject.
        if (is_true(subject)) {
            keywords["subject"] = subject;
        }
        py::object report = g["ExceptionEmailReport"](**keywords);
        message = build_message(report, self);
        logger.attr("error")(message.attr("get_content")());
        // Set after the message is built and logged: an error in either leaves the flag false and
        // goes out of __exit__ itself.
        self.attr("caught_exception") = true;
    } else {
        // Job inserts its failure sections into this same object's contents, so a job that failed
        // without raising still has them in the mail.
        py::object report = self.attr("runtime").attr("mail_report");
        py::object subject = self.attr("subject");
        if (is_true(subject)) {
            report.attr("subject") = subject;
        }
        message = build_message(report, self);
        logger.attr("info")(message.attr("get_content")());
    }
    // The message is already built and logged at this point, so a run with `nomail` still shows
    // its report in the log.
    if (!is_true(self.attr("nomail"))) {
        send_report(self, message, logger);
    }
    return true;
}

}  // namespace

// Reads Component and MetaClassFactory from the module, so both must be set on it before this
// call.
py::object define_mail_bot(py::module_& module) {
    py::object cls = interop::make_class(
        MODULE, "MailBot", py::make_tuple(module.attr("Component")),
        module.attr("MetaClassFactory"),
        "Wraps a run and mails its report, or a crash report, when the run ends.");

    interop::def_classmethod(cls, "configure_parser", "(cls, parser, legacy_cli=True)",
                             configure_parser);

    // One empty mapping, shared by every mail bot built without `smtp`; it is only read.
    py::dict shared_smtp;
    interop::def_method(
        cls, "__init__",
        "(self, runtime, from_addrs=None, to_addrs=None, subject=None, nomail=False, "
        "mailhtml=False, smtp={}, default_domain=None)",
        init);

    interop::def_method(cls, "__enter__", "(self)", [](py::object self) { return self; });
    interop::def_method(cls, "__exit__", "(self, exc_type, exc_value, exc_tb)", exit_context);

    interop::def_property(
        cls, "mailto",
        interop::make_function(MODULE, interop::qualname(cls, "mailto"), "(self)",
                               [](py::object self) { return self.attr("to_addrs"); }),
        interop::make_function(MODULE, interop::qualname(cls, "mailto"), "(self, addresses)",
                               [](py::object self, py::object addresses) {
                                   py::object user = self.attr("runtime").attr("env").attr("user");
                                   if (!addresses.contains(user)) {
                                       // The caller's own list grows: with the user "b", assigning
                                       // ["a"] leaves it as ["a", "b"], and the bot keeps that
                                       // same list. The constructor adds no user to the addresses
                                       // it is given.
                                       addresses.attr("append")(user);
                                   }
                                   self.attr("to_addrs") = addresses;
                               }));
    return cls;
}

}  // namespace ombrel::email
