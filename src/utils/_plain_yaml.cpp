// zelkor.utils._plain_yaml: the text yaml.dump gives a value made of mappings, lists and
// plain words, made without the YAML package's pure-Python emitter. A run's
// rerun.results holds a record for each of its tasks, and emitting 10,000 of them took
// seconds. It takes exactly what yaml.dump writes in block style without quoting:
// mappings with text keys (sorted), lists (not directly in lists), None, booleans,
// whole numbers and texts of letters, digits and "_./-" that begin with a letter, "_"
// or "/" and read back as texts; it declines everything else (a float, a quoted or
// long key, a list in a list, a mapping or list that the value holds twice, which the
// package writes as an alias), which yaml.dump then writes.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

// The reason to stop: the value is outside what this writer takes.
struct Declined {};

// Keys longer than this are left to yaml.dump, which writes the longest ones as complex
// keys ("? ").
constexpr size_t LONGEST_SIMPLE_KEY = 100;

// Words the YAML 1.1 resolver reads as booleans or null.
constexpr std::string_view NOT_TEXTS[] = {
    "yes",  "Yes",  "YES",  "no",    "No",    "NO",    "true", "True", "TRUE", "false",
    "False", "FALSE", "on", "On",    "ON",    "off",   "Off",  "OFF",  "null", "Null",
    "NULL"};

bool word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '/' || c == '-';
}

// The text of an exact str that yaml.dump writes as it is, without quotes.
std::string_view plain_word(PyObject* text) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) {
        throw Declined();
    }
    std::string_view word(static_cast<const char*>(PyUnicode_DATA(text)),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    if (word.empty()) {
        throw Declined();
    }
    char first = word.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' ||
          first == '/') ||
        !std::all_of(word.begin(), word.end(), word_character)) {
        throw Declined();
    }
    for (std::string_view other : NOT_TEXTS) {
        if (word == other) {
            throw Declined();
        }
    }
    return word;
}

class Writer {
public:
    std::string text;

    // A value that is neither a mapping nor a list, or one of those that is empty:
    // what follows its key or dash on the same line.
    bool inline_value(PyObject* value) {
        if (value == Py_None) {
            text += "null";
        } else if (value == Py_True) {
            text += "true";
        } else if (value == Py_False) {
            text += "false";
        } else if (PyLong_CheckExact(value)) {
            int overflow = 0;
            long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0 || (number == -1 && PyErr_Occurred() != nullptr)) {
                PyErr_Clear();
                throw Declined();
            }
            text += std::to_string(number);
        } else if (PyUnicode_CheckExact(value)) {
            text += plain_word(value);
        } else if (PyDict_CheckExact(value) && PyDict_Size(value) == 0) {
            text += "{}";
        } else if (PyList_CheckExact(value) && PyList_GET_SIZE(value) == 0) {
            text += "[]";
        } else if (PyDict_CheckExact(value) || PyList_CheckExact(value)) {
            return false;
        } else {
            throw Declined();
        }
        return true;
    }

    // A mapping whose keys begin at `column`; its first key follows what the line
    // holds already when `first_inline` (a mapping that is a list's item).
    void mapping(PyObject* value, size_t column, bool first_inline) {
        once(value);
        std::vector<std::pair<std::string_view, PyObject*>> items;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(value, &position, &key, &item)) {
            std::string_view word = plain_word(key);
            if (word.size() > LONGEST_SIMPLE_KEY) {
                throw Declined();
            }
            items.emplace_back(word, item);
        }
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        bool first = true;
        for (const auto& [word, item_value] : items) {
            if (!(first && first_inline)) {
                text.append(column, ' ');
            }
            first = false;
            text += word;
            text += ':';
            block_value(item_value, column, column + 2);
        }
    }

    // A list whose dashes are at `column`.
    void list(PyObject* value, size_t column) {
        once(value);
        for (Py_ssize_t index = 0; index < PyList_GET_SIZE(value); ++index) {
            PyObject* item = PyList_GET_ITEM(value, index);
            text.append(column, ' ');
            text += "- ";
            if (inline_value(item)) {
                text += '\n';
            } else if (PyDict_CheckExact(item)) {
                mapping(item, column + 2, true);
            } else {
                throw Declined();  // a list in a list: "- - "
            }
        }
    }

private:
    // The value of a mapping's key: on its line, or a block below it (a list's dashes
    // in the key's column, a mapping's keys in `nested`).
    void block_value(PyObject* value, size_t column, size_t nested) {
        size_t line_end = text.size();
        text += ' ';
        if (inline_value(value)) {
            text += '\n';
            return;
        }
        text.resize(line_end);
        text += '\n';
        if (PyDict_CheckExact(value)) {
            mapping(value, nested, false);
        } else {
            list(value, column);
        }
    }

    // The package writes a mapping or list met twice as an alias.
    void once(PyObject* container) {
        if (!seen_.insert(container).second) {
            throw Declined();
        }
    }

    std::unordered_set<PyObject*> seen_;
};

py::object dump(py::object value) {
    Writer writer;
    try {
        if (writer.inline_value(value.ptr())) {
            if (!PyDict_CheckExact(value.ptr()) && !PyList_CheckExact(value.ptr())) {
                return py::none();  // a lone scalar: the package ends its document
            }
            writer.text += '\n';
        } else if (PyDict_CheckExact(value.ptr())) {
            writer.mapping(value.ptr(), 0, false);
        } else {
            writer.list(value.ptr(), 0);
        }
    } catch (const Declined&) {
        return py::none();
    }
    return py::str(writer.text);
}

}  // namespace

PYBIND11_MODULE(_plain_yaml, m) {
    interop::def_function(m, "dump", "(value)", &dump,
                          "The text yaml.dump(value) gives, for a value of mappings, lists "
                          "and plain words; None for any other value, which yaml.dump "
                          "writes.");
}
