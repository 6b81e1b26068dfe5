// The reporter context tree: ContextReporter, the base of every reporter that stands
// for one span of work in the report (the job, a plugin run, a plugin section).
//
// A reporter holds its parent weakly and its children strongly, stands in a `with`
// block through its own start() and stop(), and reads what it lacks from its
// ancestors, so that a reporter deep in the tree finds the top reporter's client.
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.reporter.context";

py::object context_reporter_class() {
    return interop::ModuleNames(MODULE)["ContextReporter"];
}

// The weak parent link as stored; None when the base construction never ran. Read
// without the attribute fallback, which itself asks for the parent.
py::object parent_ref(py::handle self) {
    PyObject* value = PyObject_GenericGetAttr(self.ptr(), py::str("_parentref").ptr());
    if (value) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::none();
    }
    throw py::error_already_set();
}

void init(py::object self, py::object parent) {
    self.attr("parent") = parent;
    self.attr("children") = py::list();
}

py::object get_parent(py::object self) {
    py::object ref = parent_ref(self);
    if (ref.is_none()) {
        return py::none();
    }
    return ref();
}

void set_parent(py::object self, py::object parent) {
    if (parent.is_none()) {
        self.attr("_parentref") = py::none();
        return;
    }
    self.attr("_parentref") = interop::ModuleNames(MODULE)["weakref"].attr("ref")(parent);
    parent.attr("children").attr("append")(self);
}

py::list get_parents(py::object self) {
    py::list parents;
    py::object current = self.attr("parent");
    while (!current.is_none()) {
        parents.append(current);
        current = current.attr("parent");
    }
    return parents;
}

[[noreturn]] void not_implemented(py::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object fallback(py::object self, py::object attr) {
    py::object parent = self.attr("parent");
    std::string name = py::str(attr);
    if (interop::has_attribute(parent, name.c_str())) {
        return parent.attr(attr);
    }
    std::string class_name = py::str(py::type::of(self).attr("__name__"));
    interop::raise(PyExc_AttributeError,
                   "'" + class_name + "' object has no attribute '" + name + "'");
}

}  // namespace

PYBIND11_MODULE(context, m) {
    m.attr("weakref") = py::module_::import("weakref");

    py::object cls = interop::make_class(
        MODULE, "ContextReporter", py::make_tuple(py::module_::import("builtins").attr("object")));

    interop::def_method(cls, "__init__", "(self, parent=None)", &init);
    std::string parent = interop::qualname(cls, "parent");
    interop::def_property(cls, "parent",
                          interop::make_function(MODULE, parent, "(self)", &get_parent),
                          interop::make_function(MODULE, parent, "(self, obj)", &set_parent));
    interop::def_readonly_property(cls, "parents", &get_parents);
    interop::def_method(cls, "start", "(self)", &not_implemented);
    interop::def_method(cls, "stop", "(self)", &not_implemented);
    interop::def_readonly_property(cls, "__enter__",
                                   [](py::object self) { return self.attr("start"); });
    interop::def_readonly_property(cls, "__exit__",
                                   [](py::object self) { return self.attr("stop"); });
    interop::def_method(cls, "child", "(self)", [](py::object self) {
        return context_reporter_class()(py::arg("parent") = self);
    });
    interop::def_method(cls, "__getattr__", "(self, attr)", &fallback);

    m.attr("ContextReporter") = cls;
}
