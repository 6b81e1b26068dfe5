// zelkor.utils._report_text: the text that results.json and ResultsDetails.xml give a
// section of the report that holds nothing, made without building its view. A run's
// report may hold a million such sections (a test's steps), nearly all of one plain
// shape: texts, whole numbers, a result, a log slice, two times. This writer takes
// exactly that shape and gives the bytes the report's own writer (reporter/output.py)
// gives it; it declines everything else, and everything about which there is the least
// doubt (a float field, a control character, a text that is not valid UTF-8, extra
// fields, details, a mapping of the user's), which that writer then writes.
#include <cmath>
#include <ctime>
#include <string>
#include <string_view>

#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

// The reason to stop: the section is outside the shape this writer takes.
struct Declined {};

// The names the report gives its own entries (store.RESERVED_NAMES): a field of that
// name would change the order of the view, so it is declined.
constexpr std::string_view RESERVED[] = {"starttime", "stoptime", "runtime", "extra",
                                         "details",   "sections", "plugins", "tasks",
                                         "summary",   "fullid"};

// The UTF-8 bytes of an exact str that needs no escape beyond quotes, backslashes and
// the XML markup characters: no control character, no lone surrogate, no U+FFFE or
// U+FFFF. `keep` holds the encoded copy of a text that is not ASCII.
std::string_view plain_text(PyObject* text, py::object& keep) {
    if (!PyUnicode_CheckExact(text)) {
        throw Declined();
    }
    std::string_view bytes;
    if (PyUnicode_IS_ASCII(text)) {
        bytes = std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                                 static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    } else {
        PyObject* encoded = PyUnicode_AsUTF8String(text);
        if (encoded == nullptr) {  // a lone surrogate: an undecodable byte of the source
            PyErr_Clear();
            throw Declined();
        }
        keep = py::reinterpret_steal<py::object>(encoded);
        bytes = std::string_view(PyBytes_AS_STRING(encoded),
                                 static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    }
    for (size_t index = 0; index < bytes.size(); ++index) {
        auto byte = static_cast<unsigned char>(bytes[index]);
        if (byte < 0x20) {
            throw Declined();
        }
        // U+FFFE and U+FFFF, which XML does not allow: EF BF BE, EF BF BF
        if (byte == 0xEF && index + 2 < bytes.size() &&
            static_cast<unsigned char>(bytes[index + 1]) == 0xBF &&
            static_cast<unsigned char>(bytes[index + 2]) >= 0xBE) {
            throw Declined();
        }
    }
    return bytes;
}

void json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
}

void xml_escaped(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (attribute) {
                    out += "&quot;";
                } else {
                    out += c;
                }
                break;
            default: out += c;
        }
    }
}

// An exact int as its decimal text; bool is declined (its texts differ between the files).
std::string whole_number(PyObject* value) {
    if (!PyLong_CheckExact(value)) {
        throw Declined();
    }
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (number == -1 && PyErr_Occurred() != nullptr)) {
        PyErr_Clear();
        throw Declined();
    }
    return std::to_string(number);
}

// repr(value) of a float, as both files write one.
std::string float_text(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        throw Declined();
    }
    std::string made(text);
    PyMem_Free(text);
    return made;
}

// round(value, 3): the value's correctly rounded decimal text of three places, read back.
double rounded_to_milliseconds(double value) {
    char* text = PyOS_double_to_string(value, 'f', 3, 0, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        throw Declined();
    }
    double rounded = PyOS_string_to_double(text, nullptr, nullptr);
    PyMem_Free(text);
    if (rounded == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw Declined();
    }
    return rounded;
}

double round_half_even(double value) {
    double rounded = std::round(value);
    if (std::fabs(value - rounded) == 0.5) {
        rounded = 2.0 * std::round(value / 2.0);
    }
    return rounded;
}

void two_digits(std::string& out, int number) {
    out += static_cast<char>('0' + number / 10);
    out += static_cast<char>('0' + number % 10);
}

// The local time of a second since the epoch; the one asked for last is kept, since a
// report's times come close together.
const struct tm& local_time(time_t when) {
    static time_t last_when = 0;
    static struct tm last {};
    static bool known = false;
    if (!known || when != last_when) {
        if (localtime_r(&when, &last) == nullptr) {
            known = false;
            throw Declined();
        }
        last_when = when;
        known = true;
    }
    return last;
}

// datetime.fromtimestamp(seconds).isoformat(): local time, microseconds rounded half to
// even, written only when there are any.
void iso_local_time(std::string& out, double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) {
        throw Declined();
    }
    double whole = 0.0;
    double micro = round_half_even(std::modf(seconds, &whole) * 1e6);
    if (micro >= 1e6) {
        micro -= 1e6;
        whole += 1.0;
    } else if (micro < 0) {
        micro += 1e6;
        whole -= 1.0;
    }
    const struct tm& local = local_time(static_cast<time_t>(whole));
    int year = local.tm_year + 1900;
    if (year < 1000 || year > 9999) {
        throw Declined();
    }
    out += std::to_string(year);
    out += '-';
    two_digits(out, local.tm_mon + 1);
    out += '-';
    two_digits(out, local.tm_mday);
    out += 'T';
    two_digits(out, local.tm_hour);
    out += ':';
    two_digits(out, local.tm_min);
    out += ':';
    two_digits(out, local.tm_sec > 59 ? 59 : local.tm_sec);
    auto microseconds = static_cast<long>(micro);
    if (microseconds != 0) {
        std::string digits = std::to_string(microseconds);
        out += '.';
        out.append(6 - digits.size(), '0');
        out += digits;
    }
}

bool is_reserved(std::string_view key) {
    if (key.size() >= 2 && key[0] == '_' && key[1] == '_') {
        return true;  // the protocol's tags begin so
    }
    for (std::string_view name : RESERVED) {
        if (key == name) {
            return true;
        }
    }
    return false;
}

// The names of a report context's slots, in the order of the module's SLOTS.
enum Slot { KIND, CHILDREN, EXTRA, DETAILS, FIELDS, PARENT, STARTTIME, STOPTIME, SLOT_COUNT };
constexpr const char* SLOT_NAMES[SLOT_COUNT] = {"kind",   "children", "extra",     "details",
                                                "fields", "parent",   "starttime", "stoptime"};

// What the writer reads the report with, kept by the module (SHAPES) and read once per
// call: the types the report's values come in, and the slot names, interned.
struct Kinds {
    py::handle result;     // zelkor.results.TestResult
    py::handle log_slice;  // zelkor.reporter.store._LogSlice
    py::handle names;      // a tuple of the slot names
};

// A slot of a report context.
py::object slot(py::handle context, const Kinds& kinds, Slot name) {
    PyObject* value = PyObject_GetAttr(context.ptr(), PyTuple_GET_ITEM(kinds.names.ptr(), name));
    if (value == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

bool is_text(py::handle value, const char* text) {
    return PyUnicode_CheckExact(value.ptr()) &&
           PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// What the XML file shows of a section: its attributes' texts and its result's reason.
struct Shown {
    std::string type, id, name, result;
    bool has_result = false;
    std::string reason;  // the result's reason, when it has one
    std::string logs;    // the attributes of its <logs/>, when it has a slice
};

bool is_a(PyObject* value, py::handle type) {
    return Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(type.ptr());
}

// The attribute text of a field's value (output._attribute_text), escaped.
std::string attribute_of(PyObject* value, const Kinds& kinds) {
    std::string text;
    if (value == Py_None) {
        return text;
    }
    if (value == Py_True || value == Py_False) {
        return value == Py_True ? "True" : "False";
    }
    if (PyLong_CheckExact(value)) {
        return whole_number(value);
    }
    if (is_a(value, kinds.result)) {
        py::object name = py::reinterpret_borrow<py::object>(value).attr("name");
        py::object keep;
        xml_escaped(text, plain_text(name.ptr(), keep), true);
        return text;
    }
    py::object keep;
    xml_escaped(text, plain_text(value, keep), true);
    return text;
}

// The JSON of a section's result (a result object without data), and its reason for the
// XML file.
void json_result(std::string& out, PyObject* value, Shown& shown) {
    py::handle result(value);
    py::object name = result.attr("name");
    py::object reason = result.attr("reason");
    if (!result.attr("data").is_none()) {
        throw Declined();
    }
    py::object keep;
    out += "{\"__result__\":";
    json_string(out, plain_text(name.ptr(), keep));
    out += ",\"reason\":";
    if (reason.is_none()) {
        out += "null";
    } else {
        py::object reason_keep;
        std::string_view text = plain_text(reason.ptr(), reason_keep);
        json_string(out, text);
        xml_escaped(shown.reason, text, false);
    }
    out += ",\"data\":null}";
}

// The JSON of a section's log slice, and the attributes of its <logs/> for the XML file.
void json_log_slice(std::string& out, PyObject* value, Shown& shown) {
    py::object keep;
    std::string_view file = plain_text(PyTuple_GET_ITEM(value, 0), keep);
    std::string begin = whole_number(PyTuple_GET_ITEM(value, 1));
    std::string size = whole_number(PyTuple_GET_ITEM(value, 2));
    out += "{\"file\":";
    json_string(out, file);
    out += ",\"begin\":" + begin + ",\"size\":" + size + "}";
    shown.logs = " file=\"";
    xml_escaped(shown.logs, file, true);
    shown.logs += "\" begin=\"" + begin + "\" size=\"" + size + "\"";
}

// A field's value as JSON: a plain value, or (under its own key) the section's result
// or log slice.
void json_value(std::string& out, PyObject* value, const Kinds& kinds, Shown& shown,
                std::string_view key) {
    py::object keep;
    if (value == Py_None) {
        out += "null";
    } else if (key == "result") {
        if (!is_a(value, kinds.result)) {
            throw Declined();
        }
        json_result(out, value, shown);
    } else if (key == "logs") {
        if (!is_a(value, kinds.log_slice) || PyTuple_GET_SIZE(value) != 3) {
            throw Declined();
        }
        json_log_slice(out, value, shown);
    } else if (value == Py_True) {
        out += "true";
    } else if (value == Py_False) {
        out += "false";
    } else if (PyLong_CheckExact(value)) {
        out += whole_number(value);
    } else {
        json_string(out, plain_text(value, keep));
    }
}

void time_json(std::string& out, PyObject* seconds) {
    if (seconds == Py_None) {
        out += "null";
        return;
    }
    if (!PyFloat_CheckExact(seconds)) {
        throw Declined();
    }
    out += "{\"__datetime__\":\"";
    iso_local_time(out, PyFloat_AS_DOUBLE(seconds));
    out += "\"}";
}

// Appends the texts of `context` to `json` and `xml` (see leaf_section below).
void append_leaf_section(std::string& json, std::string& xml, py::handle context,
                         py::handle parent_fullid, long depth, const Kinds& kinds) {
    if (!is_text(slot(context, kinds, KIND), "section") ||
        interop::is_true(slot(context, kinds, CHILDREN)) ||
        interop::is_true(slot(context, kinds, EXTRA)) ||
        interop::is_true(slot(context, kinds, DETAILS))) {
        throw Declined();
    }
    py::object fields = slot(context, kinds, FIELDS);
    if (!PyDict_CheckExact(fields.ptr())) {
        throw Declined();
    }
    py::object parent = slot(context, kinds, PARENT);
    bool under_suite = parent.is_none() || is_text(slot(parent, kinds, KIND), "testsuite");
    if (!under_suite && !PyUnicode_CheckExact(parent_fullid.ptr())) {
        throw Declined();
    }
    json += '{';
    Shown shown;
    bool has_id = false, has_type = false, has_name = false;
    std::string fullid;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    bool first = true;
    while (PyDict_Next(fields.ptr(), &position, &key, &value)) {
        py::object key_keep;
        std::string_view name = plain_text(key, key_keep);
        if (is_reserved(name)) {
            throw Declined();
        }
        if (!first) {
            json += ',';
        }
        first = false;
        json_string(json, name);
        json += ':';
        json_value(json, value, kinds, shown, name);
        if (name == "id") {
            py::object id_keep;
            std::string_view id = plain_text(value, id_keep);  // a fullid of a text id only
            fullid = under_suite ? std::string(id) : std::string();
            if (!under_suite) {
                py::object parent_keep;
                fullid = std::string(plain_text(parent_fullid.ptr(), parent_keep)) + "." +
                         std::string(id);
            }
            shown.id = attribute_of(value, kinds);
            has_id = true;
        } else if (name == "type") {
            shown.type = attribute_of(value, kinds);
            has_type = true;
        } else if (name == "name") {
            shown.name = attribute_of(value, kinds);
            has_name = true;
        } else if (name == "result" && value != Py_None) {
            shown.result = attribute_of(value, kinds);
            shown.has_result = true;
        }
    }
    if (!has_id) {
        throw Declined();
    }
    py::object start_time = slot(context, kinds, STARTTIME);
    py::object stop_time = slot(context, kinds, STOPTIME);
    PyObject* start = start_time.ptr();
    PyObject* stop = stop_time.ptr();
    std::string runtime = "null";
    std::string runtime_attribute;
    if (start != Py_None && stop != Py_None) {
        if (!PyFloat_CheckExact(start) || !PyFloat_CheckExact(stop)) {
            throw Declined();
        }
        double seconds = PyFloat_AS_DOUBLE(stop) - PyFloat_AS_DOUBLE(start);
        if (!std::isfinite(seconds)) {
            throw Declined();
        }
        runtime = runtime_attribute = float_text(rounded_to_milliseconds(seconds));
    }
    if (!first) {
        json += ',';
    }
    json += "\"starttime\":";
    time_json(json, start);
    json += ",\"stoptime\":";
    time_json(json, stop);
    json += ",\"runtime\":";
    json += runtime;
    json += ",\"extra\":{},\"details\":[]";
    if (!has_name) {
        json += ",\"name\":null";
    }
    if (PyDict_GetItemString(fields.ptr(), "result") == nullptr) {
        json += ",\"result\":null";
    }
    if (!has_type) {
        json += ",\"type\":null";
    }
    json += ",\"fullid\":";
    json_string(json, fullid);
    json += ",\"sections\":[],\"plugins\":[]}";

    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    xml += indent + "<section type=\"" + shown.type + "\" id=\"" + shown.id + "\" name=\"" +
           shown.name + "\" result=\"" + shown.result + "\" runtime=\"" + runtime_attribute +
           "\">\n";
    if (shown.has_result && !shown.reason.empty()) {
        xml += indent + "  <reason>" + shown.reason + "</reason>\n";
    }
    if (!shown.logs.empty()) {
        xml += indent + "  <logs" + shown.logs + "/>\n";
    }
    xml += indent + "</section>\n";
}

long depth_of(py::handle value) {
    long depth = interop::as_long(value);
    if (depth < 0 || depth > 1000) {
        throw Declined();
    }
    return depth;
}

py::object leaf_section(py::handle context, py::handle parent_fullid, py::handle depth,
                        const Kinds& kinds) {
    std::string json, xml;
    append_leaf_section(json, xml, context, parent_fullid, depth_of(depth), kinds);
    return py::make_tuple(py::str(json), py::str(xml));
}

// The texts of a list of such sections, as the list holds them: their JSON texts
// parted by commas, their XML texts one after the other.
py::object leaf_sections(py::handle contexts, py::handle parent_fullid, py::handle depth,
                         const Kinds& kinds) {
    if (!PyList_CheckExact(contexts.ptr())) {
        throw Declined();
    }
    long at = depth_of(depth);
    std::string json, xml;
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(contexts.ptr()); ++index) {
        if (index > 0) {
            json += ',';
        }
        py::object context = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(contexts.ptr(), index));
        append_leaf_section(json, xml, context, parent_fullid, at, kinds);
    }
    return py::make_tuple(py::str(json), py::str(xml));
}

}  // namespace

PYBIND11_MODULE(_report_text, m) {
    py::tuple names(static_cast<size_t>(SLOT_COUNT));
    for (int index = 0; index < SLOT_COUNT; ++index) {
        names[static_cast<size_t>(index)] =
            py::reinterpret_steal<py::object>(PyUnicode_InternFromString(SLOT_NAMES[index]));
    }
    m.attr("SHAPES") = py::make_tuple(py::module_::import("zelkor.results").attr("TestResult"),
                                      py::module_::import("zelkor.reporter.store").attr("_LogSlice"),
                                      names);
    auto declining = [m](auto write) {
        return [m, write](py::object contexts, py::object parent_fullid,
                          py::object depth) -> py::object {
            py::object shapes = m.attr("SHAPES");
            Kinds kinds{PyTuple_GET_ITEM(shapes.ptr(), 0), PyTuple_GET_ITEM(shapes.ptr(), 1),
                        PyTuple_GET_ITEM(shapes.ptr(), 2)};
            try {
                return write(contexts, parent_fullid, depth, kinds);
            } catch (const Declined&) {
                return py::none();
            }
        };
    };
    interop::def_function(
        m, "leaf_section", "(context, parent_fullid, depth)", declining(&leaf_section),
        "(json, xml): the texts of the report context `context`, a section that holds "
        "nothing, in results.json and ResultsDetails.xml (at `depth`, for the "
        "indentation), `parent_fullid` being the fullid of the context it lies in; None "
        "for a context of any other shape, which the report's own writer writes.");
    interop::def_function(
        m, "leaf_sections", "(contexts, parent_fullid, depth)", declining(&leaf_sections),
        "(json, xml): the texts of a list of such sections, the JSON texts parted by "
        "commas; None when any of them has another shape.");
}
