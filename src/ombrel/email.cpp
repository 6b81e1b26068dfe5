// The e-mail report of a run: the report classes that turn the run (or the exception
// that ended it) into a subject, a text body and an optional HTML body, and the mail
// bot that wraps the run and sends the report when it ends.
#include "ombrel/email/email.hpp"

#include "interop/lazy_import.hpp"

namespace py = pybind11;
using namespace ombrel::email;

PYBIND11_MODULE(email, m) {
    m.attr("logger") = interop::get_logger(MODULE);
    m.attr("__ombrel_infra__") = true;

    m.attr("EmailMsg") = py::module_::import("zelkor.utils.email").attr("EmailMsg");
    py::module_ datastructures = py::module_::import("zelkor.datastructures");
    m.attr("OrderableDict") = datastructures.attr("OrderableDict");
    m.attr("MetaClassFactory") = datastructures.attr("MetaClassFactory");
    m.attr("banner") = py::module_::import("zelkor.log.utils").attr("banner");
    m.attr("cfg") = py::module_::import("zelkor.configuration").attr("configuration");
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("sig_handlers") = py::module_::import("zelkor.utils.sig_handlers");
    m.attr("Component") = py::module_::import("zelkor.ombrel.base").attr("Component");
    interop::lazy_from_import(m, "jinja2", {"Environment", "FileSystemLoader", "ChoiceLoader"});

    m.attr("EMAIL_SUBJECT_CFG") = "email.subject";
    m.attr("TEST_RESULT_ROW") = TEST_RESULT_ROW;
    m.attr("ERROR_SUBJECT") = ERROR_SUBJECT;
    m.attr("PLUGIN_ERROR_SUBJECT") = PLUGIN_ERROR_SUBJECT;
    m.attr("ERROR_BODY") = ERROR_BODY;
    m.attr("DEFAULT_SUBJECT") = DEFAULT_SUBJECT;
    py::object default_content = m.attr("OrderableDict")();
    default_content[SUMMARY_TITLE] = SUMMARY_BODY;
    m.attr("DEFAULT_CONTENT") = default_content;

    m.attr("MailBot") = define_mail_bot(m);
    py::object abstract_report = define_abstract_report();
    m.attr("AbstractEmailReport") = abstract_report;
    m.attr("ExceptionEmailReport") = define_exception_report(abstract_report);
    m.attr("TextEmailReport") = define_text_report(abstract_report);
}
