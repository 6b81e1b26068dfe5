// The names of a manifest run that the Python libraries would give: the quoted words of
// the command line and the job script's path. The common case is answered here, exactly
// as those libraries answer it, so that a run does not import them for it.
#include <cstring>
#include <string_view>

#include "ombrel/manifest/holdane/holdane.hpp"

namespace holdane {

namespace {

// A character that shlex.quote leaves as it is: an ASCII word character or one of
// "@%+=:,./-".
bool is_safe_for_the_shell(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && c < 0x80 && std::strchr("_@%+=:,./-", static_cast<int>(c)) != nullptr);
}

py::str decoded(const char* data, size_t size) {
    PyObject* text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

py::object shell_quote(py::handle text) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0) {
        bool safe = true;
        for (Py_ssize_t index = 0; safe && index < PyUnicode_GET_LENGTH(text.ptr()); ++index) {
            safe = is_safe_for_the_shell(PyUnicode_READ_CHAR(text.ptr(), index));
        }
        if (safe) {
            return py::reinterpret_borrow<py::object>(text);
        }
    }
    return py::module_::import("shlex").attr("quote")(text);
}

std::optional<ScriptPath> simple_script_path(py::handle manifest_file) {
    if (!PyUnicode_CheckExact(manifest_file.ptr())) {
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(manifest_file.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();  // lone surrogates from undecodable bytes: pathlib takes them
        return std::nullopt;
    }
    // '/' and '.' are never part of a multi-byte character: the bytes split like the text
    std::string_view path(data, static_cast<size_t>(size));
    size_t start = (!path.empty() && path[0] == '/') ? 1 : 0;
    size_t last_slash = path.rfind('/');
    for (size_t begin = start; begin <= path.size();) {
        size_t end = path.find('/', begin);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view component = path.substr(begin, end - begin);
        if (component.empty() || component == ".") {
            return std::nullopt;
        }
        begin = end + 1;
    }
    std::string_view name =
        last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
    std::string_view directory = last_slash == std::string_view::npos ? std::string_view(".")
                                 : last_slash == 0 ? std::string_view("/")
                                                   : path.substr(0, last_slash);
    // pathlib's stem: the name without its last suffix, a suffix being a dot and at
    // least one character after it, not at the start of the name
    size_t dot = name.rfind('.');
    std::string_view stem =
        (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) ? name.substr(0, dot)
                                                                          : name;
    py::str stem_text = decoded(stem.data(), stem.size());
    return ScriptPath{stem_text, py::str(stem_text + py::str(".py")),
                      decoded(directory.data(), directory.size())};
}

}  // namespace holdane
