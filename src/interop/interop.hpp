// Glue between C++ and the Python object model, written once for every module. It holds:
// - classes and callables: make_class, make_function, def_method and its kinds, properties;
// - attributes: getattr_or / has_attribute (only AttributeError means absent), is_true,
//   argument conversions, unpack, and ModuleNames, how a module reads its names at call time;
// - text: str.format and %-formatting, a callable's name as call errors give it;
// - files: with_open_file to read (closed on every way out), with_new_file to write;
// - exceptions: raise, raise_os_error (errno), tracebacks and exc_info of caught errors,
//   HandlingScope; logging with a traceback; pending signal handlers.
// Deferred imports are in lazy_import.hpp; process helpers without Python (wait status,
// pidfd, monotonic clock) in src/process/process.hpp.
//
// Classes are ordinary Python heap types made by calling a metaclass, so they can
// subclass Python classes (Component, Process, ...) and keep their state in the
// instance __dict__. A C++ callable is attached as a Python function made from its
// signature text (make_function), so calls, errors and introspection behave as Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace interop {

namespace py = pybind11;

// builtins.<name>, e.g. builtin("TimeoutError").
py::object builtin(const char* name);

// ---------------------------------------------------------------- classes

// metaclass(name, bases, {"__module__": module, "__qualname__": name, "__doc__": doc}).
// A null metaclass means `type`.
py::object make_class(const char* module, const char* name, py::tuple bases,
                      py::handle metaclass = py::handle(), const char* doc = nullptr);

// "<cls.__qualname__>.<name>": the qualified name of an attribute of the class.
std::string qualname(py::handle cls, const char* name);

// Python refuses pybind11's constructor handling on plain heap types: functions meant to
// become __init__ / __setstate__ are built under a stand-in name.
const char* internal_name(const char* name);

namespace detail {

// What a C++ callable takes for one Python parameter: "o" an object (a named
// parameter), "t" the tuple of extra positional arguments, "d" the dict of extra
// keyword arguments. Anything else would let pybind11 convert the argument and word
// the error of a wrong type itself, so it does not compile: convert inside the body
// with the helpers below, which raise the interpreter's own TypeError.
template <typename T>
constexpr char parameter_kind() {
    using U = std::decay_t<T>;
    static_assert(!std::is_base_of<py::args, U>::value && !std::is_base_of<py::kwargs, U>::value,
                  "take *args as py::tuple and **kwargs as py::dict");
    static_assert(std::is_same<U, py::object>::value || std::is_same<U, py::handle>::value ||
                      std::is_same<U, py::tuple>::value || std::is_same<U, py::dict>::value,
                  "a C++ callable takes py::object parameters (py::tuple for *args, "
                  "py::dict for **kwargs)");
    return std::is_same<U, py::tuple>::value ? 't' : std::is_same<U, py::dict>::value ? 'd' : 'o';
}

template <typename Signature>
struct parameter_kinds;

template <typename Return, typename... Args>
struct parameter_kinds<Return(Args...)> {
    static std::string text() { return std::string{parameter_kind<Args>()...}; }
};

py::object python_function(py::cpp_function cxx, const std::string& module,
                           const std::string& qualname, const char* params,
                           const std::string& kinds, const char* doc);

}  // namespace detail

// The Python function standing for the C++ callable `f`: its parameters are those of the
// signature text `params`, e.g. "(self, job, reporter=None)", with literal defaults. The
// interpreter binds a call (by position or keyword, defaults filled in, its own TypeError
// for a bad call) and hands the parameters to `f` by position: the named ones in order
// (positional, then keyword-only), then *args as a py::tuple and **kwargs as a py::dict.
// A text that does not match the parameters of `f` stops the module's import.
template <typename F>
py::object make_function(const std::string& module, const std::string& qualname,
                         const char* params, F&& f, const char* doc = nullptr) {
    using Signature = py::detail::function_signature_t<std::decay_t<F>>;
    std::string kinds = detail::parameter_kinds<Signature>::text();
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    py::cpp_function cxx(std::forward<F>(f), py::name(internal_name(name.c_str())));
    return detail::python_function(std::move(cxx), module, qualname, params, kinds, doc);
}

// Attaches `f` as an instance method; `params` includes self.
template <typename F>
py::object def_method(py::handle cls, const char* name, const char* params, F&& f) {
    py::object function = make_function(py::str(cls.attr("__module__")), qualname(cls, name),
                                        params, std::forward<F>(f));
    py::setattr(cls, name, function);
    return function;
}

// Attaches `f` as a class method; `f` receives the class first, and `params` includes cls.
template <typename F>
py::object def_classmethod(py::handle cls, const char* name, const char* params, F&& f) {
    py::object function = make_function(py::str(cls.attr("__module__")), qualname(cls, name),
                                        params, std::forward<F>(f));
    py::object wrapped = builtin("classmethod")(function);
    py::setattr(cls, name, wrapped);
    return wrapped;
}

// Attaches `f` as a static method.
template <typename F>
py::object def_staticmethod(py::handle cls, const char* name, const char* params, F&& f) {
    py::object function = make_function(py::str(cls.attr("__module__")), qualname(cls, name),
                                        params, std::forward<F>(f));
    py::object wrapped = builtin("staticmethod")(function);
    py::setattr(cls, name, wrapped);
    return wrapped;
}

// Attaches `f` as an abstract instance method (abc.abstractmethod) of an abc.ABCMeta
// class. After the class's methods are attached, call update_abstract_methods on it.
template <typename F>
py::object def_abstractmethod(py::handle cls, const char* name, const char* params, F&& f) {
    py::object function = make_function(py::str(cls.attr("__module__")), qualname(cls, name),
                                        params, std::forward<F>(f));
    py::object abstract = py::module_::import("abc").attr("abstractmethod")(function);
    py::setattr(cls, name, abstract);
    return abstract;
}

// abc.update_abstractmethods(cls): recomputes __abstractmethods__ once methods were
// attached to (or overridden on) a class made before them.
void update_abstract_methods(py::handle cls);

// Attaches a module-level function, with `doc` as its docstring when given.
template <typename F>
py::object def_function(py::module_& module, const char* name, const char* params, F&& f,
                        const char* doc = nullptr) {
    py::object function = make_function(py::str(module.attr("__name__")), name, params,
                                         std::forward<F>(f), doc);
    module.attr(name) = function;
    return function;
}

// Attaches builtins.property(getter, setter); a null setter makes it read-only.
py::object def_property(py::handle cls, const char* name, py::object getter,
                        py::object setter = py::object());

// Read-only property from a C++ getter taking self.
template <typename G>
py::object def_readonly_property(py::handle cls, const char* name, G&& getter) {
    return def_property(cls, name,
                        make_function(py::str(cls.attr("__module__")), qualname(cls, name),
                                      "(self)", std::forward<G>(getter)));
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

// The C++ value of an argument, converted as the interpreter converts it, with its own
// TypeError for a wrong type: an integer as operator.index() takes it (not a str, not
// a float), a float as float() arithmetic takes a real number, a path as os.fspath()
// takes it (str, or an os.PathLike giving str).
long as_long(py::handle value);
double as_double(py::handle value);
std::string as_path(py::handle value);

// Python's `a, b, ... = value` for exactly `count` targets: the items of `value`, or
// ValueError with the interpreter's own message when it holds fewer or more.
std::vector<py::object> unpack(py::handle value, size_t count);

// A module's names, read at call time (a logger, an imported module, a constant, a
// patchable function): names["logger"] is getattr(module, "logger") as it stands now,
// so replacing the module attribute takes effect at once, and a name the module imports
// lazily is imported on first read. Build it from the module being defined and capture
// it by value, or, where nothing is captured, from the module's name.
class ModuleNames {
public:
    explicit ModuleNames(const py::module_& module) : module_(module) {}
    // The module as imported (found in sys.modules; imported first when it is not there).
    explicit ModuleNames(const char* module_name);
    py::object operator[](const char* name) const { return module_.attr(name); }

private:
    py::module_ module_;
};

// ---------------------------------------------------------------- text

// text.format(*args, **kwargs), Python's str.format; keywords as py::arg("name") = value.
template <typename... Args>
py::str format(const char* text, Args&&... args) {
    return py::str(text).format(std::forward<Args>(args)...);
}

// text % (values...), Python's %-formatting, the values always passed as a tuple.
template <typename... Values>
py::str percent(const char* text, Values&&... values) {
    return py::str(text).attr("__mod__")(py::make_tuple(std::forward<Values>(values)...));
}

// How the interpreter names a callable in its call errors: "module.qualname()", without
// the module for a built-in or a callable without one, or str(callable) when it has no
// qualified name.
std::string function_text(py::handle callable);

// ---------------------------------------------------------------- files

// with open(path, mode) as f: return body(f), for reading. The file is closed when `body`
// returns or throws; a failure of that close passes on only when `body` succeeded.
template <typename Body>
auto with_open_file(py::handle path, const char* mode, Body&& body) -> decltype(body(py::object())) {
    py::object file = builtin("open")(path, mode);
    auto read = [&]() -> decltype(body(file)) {
        try {
            return body(file);
        } catch (...) {
            try {
                file.attr("close")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
    };
    if constexpr (std::is_void_v<decltype(body(file))>) {
        read();
        file.attr("close")();
    } else {
        auto result = read();
        file.attr("close")();
        return result;
    }
}

// How with_new_file makes a file: by default one that anyone may read (0644 less the
// umask), replacing a file of its name, dropped when writing it fails, in the locale's
// encoding. E.g. NewFile().owner_only().keeping_partial().
struct NewFile {
    int permissions = 0644;
    bool replace = true;
    bool keep_partial = false;
    const char* encoding = nullptr;

    // Readable by its owner alone (0600): anything that may hold credentials.
    NewFile& owner_only() { permissions = 0600; return *this; }
    // A file of that name stays (FileExistsError) rather than being replaced.
    NewFile& not_replacing() { replace = false; return *this; }
    // A failure while writing still leaves the file, with what was written so far.
    NewFile& keeping_partial() { keep_partial = true; return *this; }
    NewFile& in_encoding(const char* name) { encoding = name; return *this; }
};

namespace detail {

// zelkor.utils.files.new_file(path, mode, ...), entered: the context and the file.
std::pair<py::object, py::object> enter_new_file(py::handle path, const char* mode,
                                                  const NewFile& how);
// Leaves that context after `body` succeeded (error null) or failed.
void exit_new_file(py::handle context, const py::error_already_set* error);

}  // namespace detail

// with zelkor.utils.files.new_file(path, mode, ...) as f: return body(f). The one way
// this code writes a file: never through a link at `path`, under a temporary name made
// exclusively beside it and renamed into place when `body` returns, with the mode bits
// of `how` (less the umask).
template <typename Body>
auto with_new_file(py::handle path, const char* mode, Body&& body, const NewFile& how = {})
    -> decltype(body(py::object())) {
    std::pair<py::object, py::object> entered = detail::enter_new_file(path, mode, how);
    py::object& context = entered.first;
    py::object& file = entered.second;
    // The context is left once: after a failure of `body` here, after its success below.
    auto write = [&]() -> decltype(body(file)) {
        try {
            return body(file);
        } catch (py::error_already_set& error) {
            detail::exit_new_file(context, &error);
            throw;
        } catch (...) {
            py::error_already_set stand_in = [] {
                PyErr_SetString(PyExc_RuntimeError, "a C++ error while writing a file");
                return py::error_already_set();
            }();
            detail::exit_new_file(context, &stand_in);
            throw;
        }
    };
    if constexpr (std::is_void_v<decltype(body(file))>) {
        write();
        detail::exit_new_file(context, nullptr);
    } else {
        auto result = write();
        detail::exit_new_file(context, nullptr);
        return result;
    }
}

// ---------------------------------------------------------------- exceptions

// Raises exc_type(message) and unwinds C++ with the Python error set.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);

// "Type: message" of a caught error, as a log line or a note names it.
py::str error_line(const py::error_already_set& error);

// Raises an exception object already built (e.g. with several arguments).
[[noreturn]] void raise_object(py::handle exception);

// Raises OSError for the errno value `code`, as the interpreter's own calls do: the
// subclass for the code (e.g. FileNotFoundError), with `filename` when one is given.
[[noreturn]] void raise_os_error(int code, const std::string& filename = std::string());

// The traceback of a caught error as Python shows it in an `except` block: from the
// frame of the running (Python-visible) callable down to where the error was raised.
// So an error raised in C++ and caught there carries a traceback too.
py::object caught_traceback(const py::error_already_set& error);

// (type, value, traceback) of a caught error, for exc_info= and filter_exception.
py::tuple exc_info(const py::error_already_set& error);

// True when the caught error is an instance of exc_type.
bool matches(const py::error_already_set& error, py::handle exc_type);

// For its lifetime, makes the caught error the exception being handled, as inside a
// Python `except` block: sys.exc_info() returns it (with caught_traceback) to code called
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
