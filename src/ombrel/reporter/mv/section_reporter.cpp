// MVPluginSectionReporter: one section object of a plugin, reported as a section nested
// in the plugin's context (or in an enclosing section). Usable in a `with` block.
#include "ombrel/reporter/mv/mv.hpp"

namespace mv {

namespace {

// Missing and empty values are left out; others are converted to text, so a name that is not a
// string can still be sent.
void add_text_if_true(py::dict& fields, py::handle section, const char* name) {
    py::object value = true_attr(section, name);
    if (!value.is_none()) fields[name] = py::str(value);
}

void init(py::object self, py::object section, py::tuple args, py::dict kwargs) {
    init_base(interop::ModuleNames(MODULE)["ContextReporter"], self, args, kwargs);
    self.attr("section") = section;
}

void start(py::object self) {
    py::object section = self.attr("section");
    py::dict fields;
    // start and stop convert the uid to text in the same way, so both calls carry the same
    // identifier as long as the uid does not change.
    fields["id"] = py::str(section.attr("uid"));
    py::dict xref;
    // The source is read with no fallback, so a section lacking it raises before anything is sent
    // to the client.
    py::object source = section.attr("source");
    xref["file"] = source.attr("name");
    xref["line"] = source.attr("location");
    fields["xref"] = xref;
    // The type is the name of the section object's own class: an instance of a class Step is
    // reported as "Step".
    fields["type"] = py::type::of(section).attr("__name__");
    add_text_if_true(fields, section, "name");
    add_text_if_true(fields, section, "description");
    py::object own_logfile = true_attr(section, "logfile");
    // The section's log file replaces the reporter's. If the section has none, the next lines use
    // the one the reporter already holds, if any.
    if (!own_logfile.is_none()) self.attr("logfile") = own_logfile;
    py::object logfile = true_attr(self, "logfile");
    if (!logfile.is_none()) fields["logfile"] = logfile;
    self.attr("client").attr("start_section")(**fields);
}

// The three exception arguments are accepted but unused; the result comes from the section alone.
void stop(py::object self, py::object, py::object, py::object) {
    py::object section = self.attr("section");
    py::dict fields;
    fields["id"] = py::str(section.attr("uid"));
    // Tests only that the attribute exists, not that it is true, so a result that is None or
    // otherwise false is still sent.
    if (interop::has_attribute(section, "result")) fields["result"] = section.attr("result");
    // Name and description are read again, so text that changed while the section was running goes
    // out with the stop.
    add_text_if_true(fields, section, "name");
    add_text_if_true(fields, section, "description");
    self.attr("client").attr("stop_section")(**fields);
}

}  // namespace

void define_section_reporter(py::module_& m) {
    py::object cls = interop::make_class(MODULE, "MVPluginSectionReporter",
                                         py::make_tuple(m.attr("ContextReporter")));
    interop::def_method(cls, "__init__", "(self, section, *args, **kwargs)", &init);
    interop::def_method(cls, "start", "(self)", &start);
    interop::def_method(cls, "stop", "(self, type_=None, val=None, tb=None)", &stop);
    // Sections can nest to any depth, as each child reporter has this one as its parent.
    interop::def_method(cls, "child", "(self, section)",
                        [](py::object self, py::object section) {
                            return interop::ModuleNames(MODULE)["MVPluginSectionReporter"](
                                section, py::arg("parent") = self);
                        });
    m.attr("MVPluginSectionReporter") = cls;
}

}  // namespace mv
