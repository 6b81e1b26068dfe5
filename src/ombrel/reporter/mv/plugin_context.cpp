// MVPluginContext: a named block of a plugin's work, reported as a section with the
// result the block sets, the one an escaping exception implies, or Passed.
#include "ombrel/reporter/mv/mv.hpp"

namespace mv {

namespace {

// A result of None means that the block has not set one; leave tests for exactly that before it
// picks a result itself.
void init(py::object self, py::object name, py::object client, py::object suppress,
          py::object passx_on_fail, py::object type_) {
    self.attr("name") = name;
    self.attr("client") = client;
    self.attr("suppress") = suppress;
    self.attr("type") = type_;
    self.attr("result") = py::none();
    self.attr("passx_on_fail") = passx_on_fail;
}

// Returning self lets `with ... as block` call errored, failed or skipped on this object.
py::object enter(py::object self) {
    const interop::ModuleNames g(MODULE);
    self.attr("client").attr("start_section")(
        py::arg("id") = self.attr("name"), py::arg("type") = self.attr("type"),
        py::arg("logfile") = g["managed_handlers"].attr("tasklog").attr("logfile"));
    return self;
}

// The result is chosen in order: an escaping exception, the result set by the block, one already
// on the open section, then Passed. If a block calls failed("x") and then raises
// ValueError("boom"), the result is Errored with the reason "ValueError: boom".
py::object leave(py::object self, py::object exc_type, py::object exc_value, py::object) {
    const interop::ModuleNames g(MODULE);
    py::object client = self.attr("client");
    if (interop::is_true(exc_type)) {
        // Built as Python text: an exception's text may hold undecodable bytes,
        // which have no UTF-8 form.
        py::object reason = exc_type.attr("__name__");
        if (interop::is_true(exc_value)) {
            reason = py::str("{}: {}").format(reason, exc_value);
        }
        self.attr("result") = g["Errored"].attr("clone")(reason);
    } else if (self.attr("result").is_none()) {
        // When the client's open section already has a result, self.result stays None and
        // stop_section gets no result keyword, so Passed is not sent over it.
        py::object open_section = client.attr("get_section")();
        if (open_section.attr("get")("result").is_none()) {
            self.attr("result") = g["Passed"];
        }
    }
    py::dict fields;
    py::object result = self.attr("result");
    if (!result.is_none()) {
        // With passx_on_fail, a result other than Passed or Skipped becomes Passx, even the
        // Errored made from an exception. It is also stored on self, so code that reads result
        // after the block sees what was reported.
        if (interop::is_true(self.attr("passx_on_fail")) && result.not_equal(g["Passed"]) &&
            result.not_equal(g["Skipped"])) {
            result = g["Passx"];
            self.attr("result") = result;
        }
        fields["result"] = result;
    }
    client.attr("stop_section")(**fields);
    // Python drops the exception if __exit__ returns a true value; with the default False it
    // carries on to the caller once the section is stopped.
    return self.attr("suppress");
}

// errored / failed / skipped: one operation for the three result kinds.
void set_result(py::object self, const char* kind, py::object reason, py::object data) {
    const interop::ModuleNames g(MODULE);
    // Puts bare data into a dict: data=5 becomes {"value": 5}, while None and dicts go through as
    // they are.
    if (!data.is_none() && !py::isinstance<py::dict>(data)) {
        py::dict wrapped;
        wrapped["value"] = data;
        data = wrapped;
    }
    // Only stores the result, so the last call in a block wins; the client hears of it in leave.
    self.attr("result") = g[kind].attr("clone")(reason, py::arg("data") = data);
}

// The lambda keeps the kind pointer, not a copy of the text, so kind must live as long as the
// class does, as a string literal does.
void def_result_setter(py::handle cls, const char* name, const char* kind) {
    interop::def_method(cls, name, "(self, reason=None, data=None)",
                        [kind](py::object self, py::object reason, py::object data) {
                            set_result(self, kind, reason, data);
                        });
}

}  // namespace

void define_plugin_context(py::module_& m) {
    py::object cls = interop::make_class(MODULE, "MVPluginContext",
                                         py::make_tuple(interop::builtin("object")));
    interop::def_method(cls, "__init__",
                        "(self, name, client, suppress=False, passx_on_fail=False, "
                        "type_='PluginSection')",
                        &init);
    interop::def_method(cls, "__enter__", "(self)", &enter);
    interop::def_method(cls, "__exit__", "(self, exc_type, exc_value, exc_tb)", &leave);
    def_result_setter(cls, "errored", "Errored");
    def_result_setter(cls, "failed", "Failed");
    def_result_setter(cls, "skipped", "Skipped");
    m.attr("MVPluginContext") = cls;
}

}  // namespace mv
