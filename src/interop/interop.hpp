// Glue between C++ and the Python object model, written once for every module.
//
// Classes are ordinary Python heap types made by calling a metaclass, so they can
// subclass Python classes (Component, Process, ...) and keep their state in the
// instance __dict__. Functions attached here carry a text signature so that
// inspect.signature and inspect.getfullargspec see their real parameters.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace interop {

namespace py = pybind11;

// ---------------------------------------------------------------- classes

// metaclass(name, bases, {"__module__": module, "__qualname__": name, "__doc__": doc}).
// A null metaclass means `type`.
py::object make_class(const char* module, const char* name, py::tuple bases,
                      py::handle metaclass = py::handle(), const char* doc = nullptr);

// "name(params)\n--\n\n" followed by `doc`: the form CPython reads __text_signature__ from.
std::string signature_doc(const char* name, const char* params, const char* doc = "");

// Python refuses pybind11's constructor handling on plain heap types: functions meant to
// become __init__ / __setstate__ are built under a stand-in name and assigned afterwards.
const char* internal_name(const char* name);

// Attaches `f` as an instance method. `params` is the Python parameter list including
// self, e.g. "(self, job, reporter=None)"; `extra` are pybind11 attributes (py::arg ...),
// which must not name self.
template <typename F, typename... Extra>
py::object def_method(py::handle cls, const char* name, const char* params, F&& f,
                      const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    const char* built_name = internal_name(name);
    std::string doc = signature_doc(built_name, params);
    py::cpp_function function(std::forward<F>(f), py::name(built_name), py::is_method(cls),
                              extra..., doc.c_str());
    py::setattr(cls, name, function);
    return function;
}

// Attaches `f` as a class method; `f` receives the class first. `params` includes cls,
// and so must py::arg annotations when given.
template <typename F, typename... Extra>
py::object def_classmethod(py::handle cls, const char* name, const char* params, F&& f,
                           const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    std::string doc = signature_doc(name, params);
    py::cpp_function function(std::forward<F>(f), py::name(name), extra..., doc.c_str());
    py::object wrapped = py::module_::import("builtins").attr("classmethod")(function);
    py::setattr(cls, name, wrapped);
    return wrapped;
}

// Attaches `f` as a static method.
template <typename F, typename... Extra>
py::object def_staticmethod(py::handle cls, const char* name, const char* params, F&& f,
                            const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    std::string doc = signature_doc(name, params);
    py::cpp_function function(std::forward<F>(f), py::name(name), extra..., doc.c_str());
    py::object wrapped = py::module_::import("builtins").attr("staticmethod")(function);
    py::setattr(cls, name, wrapped);
    return wrapped;
}

// Attaches a module-level function.
template <typename F, typename... Extra>
py::object def_function(py::module_& module, const char* name, const char* params, F&& f,
                        const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    std::string doc = signature_doc(name, params);
    py::cpp_function function(std::forward<F>(f), py::name(name), py::scope(module), extra...,
                              doc.c_str());
    module.attr(name) = function;
    return function;
}

// The descriptor def_abstractmethod attaches: bound to an instance it gives the method,
// read from the class it gives itself, so abc sees the mark on subclasses too.
py::object abstract_method(py::object function);

// abc.update_abstractmethods(cls): recomputes __abstractmethods__ once methods were
// attached to (or overridden on) a class made before them.
void update_abstract_methods(py::handle cls);

// Attaches `f` as an abstract instance method of an abc.ABCMeta class. Builtin functions
// take no attributes, so abc.abstractmethod cannot mark them: the method is wrapped in a
// descriptor that carries __isabstractmethod__ and binds like a function. After the
// class's methods are attached, call update_abstract_methods on it.
template <typename F, typename... Extra>
py::object def_abstractmethod(py::handle cls, const char* name, const char* params, F&& f,
                              const Extra&... extra) {
    py::object function = def_method(cls, name, params, std::forward<F>(f), extra...);
    py::object descriptor = abstract_method(function);
    py::setattr(cls, name, descriptor);
    return descriptor;
}

// Attaches a module-level function whose docstring is `doc` after the text signature.
template <typename F, typename... Extra>
py::object def_documented_function(py::module_& module, const char* name, const char* params,
                                   const char* doc, F&& f, const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    std::string text = signature_doc(name, params, doc);
    py::cpp_function function(std::forward<F>(f), py::name(name), py::scope(module), extra...,
                              text.c_str());
    module.attr(name) = function;
    return function;
}

// Wraps a callable in a plain (unbound) function with a text signature, for use as a
// property accessor or a callback.
template <typename F, typename... Extra>
py::object make_function(const char* name, const char* params, F&& f, const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    std::string doc = signature_doc(name, params);
    return py::cpp_function(std::forward<F>(f), py::name(name), extra..., doc.c_str());
}

// Attaches builtins.property(getter, setter); a null setter makes it read-only.
py::object def_property(py::handle cls, const char* name, py::object getter,
                        py::object setter = py::object());

// Read-only property from a C++ getter taking self.
template <typename G>
py::object def_readonly_property(py::handle cls, const char* name, G&& getter) {
    return def_property(cls, name, make_function(name, "(self)", std::forward<G>(getter)));
}

// ---------------------------------------------------------------- attributes

// getattr(obj, name, fallback) where only AttributeError means "absent": every other
// exception propagates (py::getattr with a default swallows them all).
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);

// The same with the attribute name given as a Python object (getattr(obj, name, fallback)).
py::object getattr_or(py::handle obj, py::handle name, py::handle fallback);

// hasattr with the same rule.
bool has_attribute(py::handle obj, const char* name);

// bool(obj): the object's truth value; an exception raised while testing it propagates.
bool is_true(py::handle obj);

// Python's `a, b, ... = value` for exactly `count` targets: the items of `value`, or
// ValueError with the interpreter's own message when it holds fewer or more.
std::vector<py::object> unpack(py::handle value, size_t count);

// A module's namespace, for names the module's functions look up at call time (a
// logger, an imported module, a constant), so that replacing the module attribute takes
// effect at once. Build it from the module being defined; capture it by value.
struct ModuleNames {
    py::dict names;
    explicit ModuleNames(const py::module_& module) : names(module.attr("__dict__")) {}
    py::object operator[](const char* name) const { return names[name]; }
};

// ---------------------------------------------------------------- files

// with open(path, mode) as f: body(f). The file is closed when `body` returns or throws;
// a failure of that close passes on only when `body` succeeded.
template <typename Body>
void with_open_file(py::handle path, const char* mode, Body&& body) {
    py::object file = py::module_::import("builtins").attr("open")(path, mode);
    try {
        body(file);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
}

// ---------------------------------------------------------------- exceptions

// Raises exc_type(message) and unwinds C++ with the Python error set.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);

// Raises an exception object already built (e.g. with several arguments).
[[noreturn]] void raise_object(py::handle exception);

// builtins.<name>, e.g. builtin("TimeoutError").
py::object builtin(const char* name);

// (type, value, traceback) of a caught error, for exc_info= and filter_exception.
py::tuple exc_info(const py::error_already_set& error);

// True when the caught error is an instance of exc_type.
bool matches(const py::error_already_set& error, py::handle exc_type);

// For its lifetime, makes the caught error the exception being handled, as inside a
// Python `except` block: sys.exc_info() returns it (with its traceback) to code called
// meanwhile, and an exception raised meanwhile gets it as __context__. Inside a C++
// catch neither holds otherwise.
class HandlingScope {
public:
    explicit HandlingScope(const py::error_already_set& error);
    ~HandlingScope();
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    PyObject* previous_;
};

// ---------------------------------------------------------------- logging

// logging.getLogger(name)
py::object get_logger(const char* name);

// logger.<level>(message, exc_info=(type, value, traceback)) for a caught error; inside a
// C++ catch Python's sys.exc_info() is empty, so the triple is passed explicitly.
void log_with_traceback(py::handle logger, const char* level, const std::string& message,
                        const py::error_already_set& error);

// ---------------------------------------------------------------- signals

// Runs pending Python signal handlers; throws when one raised (e.g. KeyboardInterrupt).
void check_signals();

}  // namespace interop
