// Command-line overrides of the clean configuration: each item "path__to__key=value"
// stores the typed value under that key path, creating the levels that are missing.
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

// An item as the log shows it: masked like a word of the command line, so the value of
// a key path that holds a secret ("devices__R1__password=...") is not shown.
std::string shown_item(const interop::ModuleNames& g, py::handle item) {
    return py::str(g["hide_command_line_secrets"](py::make_tuple(py::str(item)))[py::int_(0)]);
}

// The value an item replaced, as the log shows it: masked when the item's is.
std::string shown_old_value(const interop::ModuleNames& g, py::handle item, py::handle old_value) {
    py::object key_path = py::str(item).attr("split")("=", 1)[py::int_(0)];
    if (!old_value.is_none() && is_true(g["is_secret_name"](key_path))) {
        return py::str(g["MASK"]);
    }
    return py::str(g["hide_secrets"](old_value));
}

// Applies one item to `clean_config`; gives the value that was under its key path.
py::object apply_override(const interop::ModuleNames& g, py::handle clean_config,
                          py::handle item) {
    std::vector<py::object> parts = interop::unpack(item.attr("split")("=", 1), 2);
    py::list keys = parts[0].attr("split")("__");
    py::object current = py::reinterpret_borrow<py::object>(clean_config);
    const auto last = static_cast<py::ssize_t>(py::len(keys)) - 1;
    for (py::ssize_t i = 0; i < last; ++i) {
        current = current.attr("setdefault")(keys[i], py::dict());
    }
    py::object old_value = current.attr("get")(keys[last]);
    current[keys[last]] = g["smart_convert"](parts[1]);
    return old_value;
}

void perform_config_override(const interop::ModuleNames& g, py::object self, py::object do_log) {
    py::object items =
        interop::getattr_or(self.attr("runtime").attr("args"), "config_override", py::none());
    if (items.is_none()) {
        return;
    }
    py::object logger = g["logger"];
    for (py::handle item : items) {
        try {
            py::object old_value = apply_override(g, self.attr("clean_config"), item);
            if (is_true(do_log)) {
                logger.attr("info")("Config override applied: " + shown_item(g, item) +
                                    ". Old value: " + shown_old_value(g, item, old_value));
            }
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) {
                throw;
            }
            logger.attr("error")("Invalid config override format: " + shown_item(g, item));
        }
    }
}

}  // namespace

py::list invalid_overrides(const interop::ModuleNames& g, py::handle self) {
    py::list invalid;
    py::object items =
        interop::getattr_or(self.attr("runtime").attr("args"), "config_override", py::none());
    if (items.is_none()) {
        return invalid;
    }
    for (py::handle item : items) {
        py::str text(item);
        try {
            std::vector<py::object> parts = interop::unpack(text.attr("split")("=", 1), 2);
            g["smart_convert"](parts[1]);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) {
                throw;
            }
            invalid.append(text);
        }
    }
    return invalid;
}

void define_config_override(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "perform_config_override", "(self, do_log=True)",
        [g](py::object self, py::object do_log) { perform_config_override(g, self, do_log); });
}

}  // namespace brisfen
