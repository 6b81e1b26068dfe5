// The text of the manifest job script and of its dry-run description.
#include <cctype>

#include "ombrel/manifest/holdane/holdane.hpp"

namespace holdane {

namespace {

bool is_shell_identifier(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') ||
            static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// The value's text for the export line's double quotes, where the shell's expansions
// apply as the manifest's author wrote them ($VAR, $(cmd), \$ for a dollar). Only what
// would end the quoted word early is escaped: a double quote that no backslash of the
// value escapes, and a lone backslash at the end, which would escape the closing quote.
py::str double_quoted_text(py::handle value) {
    py::object encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(py::str(value).ptr(), "utf-8", "surrogatepass"));
    if (!encoded) {
        throw py::error_already_set();
    }
    const std::string text = encoded.cast<std::string>();
    std::string quoted;
    for (size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '\\') {
            quoted += c;
            if (index + 1 == text.size()) {
                quoted += '\\';
            } else {
                quoted += text[++index];
            }
        } else if (c == '"') {
            quoted += "\\\"";
        } else {
            quoted += c;
        }
    }
    PyObject* decoded = PyUnicode_DecodeUTF8(
        quoted.data(), static_cast<Py_ssize_t>(quoted.size()), "surrogatepass");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

py::str join_lines(const py::list& lines) {
    return py::str("\n").attr("join")(lines);
}

}  // namespace

py::str environment_sources(py::handle runtime) {
    py::list lines;
    for (py::handle entry : runtime.attr("source")) {
        lines.append(format("source {}", entry));
    }
    return join_lines(lines);
}

py::str environment_vars(py::handle runtime, py::handle masking) {
    py::list lines;
    for (py::handle pair : pairs(runtime.attr("environment"))) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
        py::str name = py::str(item[0]);
        if (!is_shell_identifier(name.cast<std::string>())) {
            interop::raise(interop::builtin("ValueError"),
                           format("Environment variable name {!r} is not a shell identifier.",
                                  item[0])
                               .cast<std::string>());
        }
        py::object value = item[1];
        if (!masking.is_none()) {
            value = interop::is_true(masking.attr("is_secret_name")(name))
                        ? masking.attr("MASK")
                        : masking.attr("hide_user_info")(value);
        }
        lines.append(format("export {}=\"{}\"", name, double_quoted_text(value)));
    }
    return join_lines(lines);
}

py::str job_script(py::handle sources, py::handle vars, py::handle command_line) {
    return format("#!/bin/bash\n\nset -e\n\n{}\n\n{}\n\n{}\n\n", sources, vars, command_line);
}

py::str job_json(py::handle sources, py::handle environment_vars_dict,
                 py::handle command_line, py::handle jobpath) {
    py::module_ json = py::module_::import("json");
    // NaN and Infinity are not JSON: refuse them, naming the variable.
    for (py::handle pair : pairs(environment_vars_dict)) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
        try {
            json.attr("dumps")(item[1], py::arg("allow_nan") = false);
        } catch (py::error_already_set& error) {
            if (!interop::matches(error, PyExc_ValueError)) {
                throw;
            }
            interop::raise(interop::builtin("ValueError"),
                           format("Environment variable {} has no JSON form: {!r}", item[0],
                                  item[1])
                               .cast<std::string>());
        }
    }
    py::dict description;
    description["set_env"] = "set -e";
    description["environment_sources"] = sources;
    description["environment_vars"] = environment_vars_dict;
    description["command"] = command_line;
    description["job_path"] = jobpath;
    return json.attr("dumps")(description, py::arg("allow_nan") = false);
}

}  // namespace holdane
