// The report classes: a common base that assembles the e-mail message, the run's text
// report and the crash report.
#include "ombrel/email/email.hpp"

namespace ombrel::email {

namespace {

// The base's create_email drives a report: it renders the HTML body if wanted, asks the subclass
// for its subject, text and attachment, and hands them to EmailMsg. Both subclasses keep their
// inputs as plain attributes and format them only when asked, so sections or a subject changed
// before then still reach the mail. Their `contents` differ: an exception triple in the crash
// report, a mapping of titles to brace templates in the text report. A subject that fails to
// format with an Exception does not stop either report.
const char* const CRASH_SUBJECT_FALLBACK = "Zelkor Report - !!! an exception occurred !!!";

// With this metaclass, a report class that leaves format_subject or format_content abstract cannot
// be instantiated.
py::object abc_meta() {
    return py::module_::import("abc").attr("ABCMeta");
}

// Builds the constructor's Python signature as text. repr() quotes the default subject, so its
// braces and commas stay inside one string literal. The default is fixed when the class is
// defined: rebinding ERROR_SUBJECT or DEFAULT_SUBJECT in the module later does not change it.
std::string init_params(const char* subject_default) {
    std::string subject = py::repr(py::str(subject_default));
    return "(self, runtime, subject=" + subject + ", contents=None, attachment=None)";
}

// Serves both reports below. The base defines no such method although create_email calls it, so a
// class derived straight from the base must bring its own.
py::object get_attachment(py::object self) {
    return self.attr("attachment");
}

}  // namespace

py::object define_abstract_report() {
    py::object cls = interop::make_class(
        MODULE, "AbstractEmailReport", py::make_tuple(interop::builtin("object")), abc_meta(),
        "Base of the e-mail reports: a subject, a text body and the message built of them.");

    interop::def_method(
        cls, "create_email", "(self, from_addrs, to_addrs, mailhtml, default_domain=None)",
        [](py::object self, py::object from_addrs, py::object to_addrs, py::object mailhtml,
           py::object default_domain) {
            // With `mailhtml` false no page template is read. With it true, a crash report runs
            // format_content twice, once for the HTML section and once for the text body.
            py::object html_body = is_true(mailhtml) ? render_html_body(self) : py::str("");
            py::object message_class = interop::ModuleNames(MODULE)["EmailMsg"];
            py::object subject = self.attr("format_subject")();
            py::object body = self.attr("format_content")();
            py::object attachments = self.attr("get_attachment")();
            return message_class(py::arg("from_email") = from_addrs,
                                 py::arg("to_email") = to_addrs, py::arg("subject") = subject,
                                 py::arg("body") = body, py::arg("attachments") = attachments,
                                 py::arg("html_email") = mailhtml,
                                 py::arg("html_body") = html_body,
                                 py::arg("default_domain") = default_domain);
        });

    interop::def_method(cls, "save", "(self, filename)", [](py::object self, py::object filename) {
        py::object stream = interop::builtin("open")(filename, "w");
        try {
            // str() goes through __str__ to format_content. By now mode "w" has emptied an
            // existing file, so an error in formatting leaves it empty.
            stream.attr("write")(py::str(self));
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
    });

    // An override can still reach this body through super(), and then gets the
    // NotImplementedError.
    auto not_implemented = [](py::object) -> py::object {
        interop::raise(PyExc_NotImplementedError, "a report class must override this method");
    };
    interop::def_abstractmethod(cls, "format_subject", "(self)", not_implemented);
    interop::def_abstractmethod(cls, "format_content", "(self)", not_implemented);

    interop::def_method(cls, "__str__", "(self)",
                        [](py::object self) { return self.attr("format_content")(); });

    // Has to follow the definitions above: the methods were added to a class that already existed,
    // after ABCMeta had worked out its set of abstract methods.
    interop::update_abstract_methods(cls);
    return cls;
}

py::object define_exception_report(py::handle base) {
    py::object cls = interop::make_class(
        MODULE, "ExceptionEmailReport", py::make_tuple(base), abc_meta(),
        "The crash report: the exception that ended the run, with its traceback.");

    interop::def_method(
        cls, "__init__", init_params(ERROR_SUBJECT).c_str(),
        [](py::object self, py::object runtime, py::object subject, py::object contents,
           py::object attachment) {
            self.attr("runtime") = runtime;
            self.attr("subject") = subject;
            // Without `contents` the report takes the exception being handled at this moment, so
            // it can be built in an except block with the runtime alone. Outside one the triple is
            // three Nones.
            self.attr("contents") =
                is_true(contents) ? contents : py::module_::import("sys").attr("exc_info")();
            self.attr("attachment") = attachment;
        });

    interop::def_method(cls, "format_subject", "(self)", [](py::object self) -> py::object {
        py::object subject = self.attr("subject");
        try {
            return subject.attr("format")(py::arg("runtime") = self.attr("runtime"));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            // ERROR_SUBJECT needs runtime.job.name, for example: if the crash came before the
            // runtime had a job, the lookup raises AttributeError and this fixed text is sent
            // instead.
            return py::str(CRASH_SUBJECT_FALLBACK);
        }
    });

    interop::def_method(cls, "format_content", "(self)", [](py::object self) {
        const interop::ModuleNames g(MODULE);
        // The traceback enters the body as a value, so braces inside it are not read as format
        // fields. Unlike the subject, the body has no fallback: an error here reaches the caller.
        py::object traceback = g["utils"].attr("filter_exception")(*self.attr("contents"));
        return g["ERROR_BODY"]
            .attr("format")(py::arg("traceback") = traceback,
                            py::arg("runtime") = self.attr("runtime"));
    });

    interop::def_method(cls, "get_attachment", "(self)", get_attachment);

    // Without this step the class would still count the base's format_subject and format_content
    // as abstract, and no crash report could be built.
    interop::update_abstract_methods(cls);
    return cls;
}

py::object define_text_report(py::handle base) {
    py::object cls = interop::make_class(
        MODULE, "TextEmailReport", py::make_tuple(base), abc_meta(),
        "The run's result report: titled sections formatted with the runtime.");

    interop::def_method(
        cls, "__init__", init_params(DEFAULT_SUBJECT).c_str(),
        [](py::object self, py::object runtime, py::object subject, py::object contents,
           py::object attachment) {
            self.attr("runtime") = runtime;
            self.attr("subject") = subject;
            // The default is copied because Job inserts sections into `contents`. Inserted into
            // DEFAULT_CONTENT itself they would show up in later reports, and render_html_body,
            // which leaves out the titles found there, would no longer show them.
            self.attr("contents") =
                is_true(contents)
                    ? contents
                    : interop::ModuleNames(MODULE)["DEFAULT_CONTENT"].attr("copy")();
            self.attr("attachment") = attachment;
            // Read by render_html_body: None selects the built-in page, and a path set here after
            // construction selects that template.
            self.attr("custom_template") = py::none();
        });

    // A subject that the runtime cannot fill in (a field it does not know, a positional
    // field, a malformed template) is sent as written rather than losing the mail.
    interop::def_method(cls, "format_subject", "(self)", [](py::object self) -> py::object {
        py::object subject = self.attr("subject");
        try {
            return subject.attr("format")(py::arg("runtime") = self.attr("runtime"));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            return subject;
        }
    });

    interop::def_method(cls, "format_content", "(self)", [](py::object self) {
        py::object runtime = self.attr("runtime");
        py::object banner = interop::ModuleNames(MODULE)["banner"];
        py::list blocks;
        // Sections follow the mapping's order, so the ones Job inserts at position 0 come before
        // the run summary.
        for (py::handle item : self.attr("contents").attr("items")()) {
            py::object title = item[py::int_(0)];
            py::object section = item[py::int_(1)];
            py::object text;
            try {
                text = section.attr("format")(py::arg("runtime") = runtime);
            } catch (py::error_already_set& error) {
                // A section the runtime cannot fill in is shown as written; a missing
                // attribute or a value that rejects its format is an error.
                if (!error.matches(PyExc_IndexError) && !error.matches(PyExc_ValueError) &&
                    !error.matches(PyExc_KeyError)) {
                    throw;
                }
                // Examples: "{0}" raises IndexError, "{foo}" KeyError and a lone "{" ValueError;
                // each such section appears with its braces.
                text = section;
            }
            blocks.append(banner(title) + py::str("\n") + text);
        }
        // A blank line separates the sections, giving banner, text, blank line, banner, text.
        return py::str("\n\n").attr("join")(blocks);
    });

    interop::def_method(cls, "get_attachment", "(self)", get_attachment);

    interop::update_abstract_methods(cls);
    return cls;
}

}  // namespace ombrel::email
