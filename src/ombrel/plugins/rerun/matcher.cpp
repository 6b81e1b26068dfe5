// The section filter handed to the test-script engine, and the pre_task stage that
// restricts a selected task to its selected sections.
#include "ombrel/plugins/rerun/rerun.hpp"

namespace rerun {

void define_matcher(py::module_& m) {
    py::object cls =
        interop::make_class(MODULE, "Matcher", py::make_tuple(interop::builtin("object")));

    interop::def_method(
        cls, "__init__", "(self, args)",
        [](py::object self, py::object args) { self.attr("args") = interop::builtin("set")(args); });

    // True when any of the ids is a member; every id is tested, so an id that cannot be
    // a set member fails the call whatever came before it.
    interop::def_method(cls, "__call__", "(self, *args)", [](py::object self, py::tuple ids) {
        py::object members = self.attr("args");
        bool found = false;
        for (py::handle id : ids) {
            if (members.contains(id)) {
                found = true;
            }
        }
        return found;
    });

    interop::def_method(cls, "__repr__", "(self)", [](py::object self) {
        return interop::percent("Matcher(%s)", self.attr("args"));
    });

    m.attr("Matcher") = cls;
}

void define_task_restriction(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "pre_task", "(self, task)",
        [g](py::object self, py::object task) {
            py::object selection = self.attr("dict");
            py::object taskid = task.attr("taskid");
            for (py::handle key : selection) {
                if (!key.equal(taskid)) {
                    continue;
                }
                py::object entry = selection[key];
                if (py::object(entry["testscript"]).equal(task.attr("testscript")) &&
                    entry.contains("sections")) {
                    py::object kwargs = task.attr("kwargs");
                    kwargs["uids"] = g["Matcher"](entry["sections"]);
                    kwargs["groups"] = py::none();
                }
                return;
            }
        });
}

}  // namespace rerun
