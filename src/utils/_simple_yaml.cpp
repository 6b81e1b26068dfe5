// zelkor.utils._simple_yaml: a compiled reader for the simple YAML that most files of
// the framework are (manifests, configurations, testbeds), so that reading one does not
// import PyYAML. It reads block mappings and sequences of one-line scalars, empty flow
// collections and comments, and builds the value that the framework's safe loader
// builds. Everything else, and everything about which there is the least doubt, it
// declines: the caller then reads the text with the safe loader, which gives the value
// or the error.
//
// The scalars it resolves: quoted ones (text, with the simple escapes of double quotes),
// plain ones that are the null and boolean words of the YAML 1.1 resolver, decimal
// integers without underscores, and plain texts that no implicit resolver can match
// (anything that begins like a number, a merge key or a value key is declined).
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interop/interop.hpp"

namespace py = pybind11;
using namespace std::literals;

namespace {

// The reason to stop: the text is outside what this reader takes.
struct Declined {};

struct Line {
    size_t indent;
    std::string_view text;  // from the first non-space character; trailing spaces kept
};

bool is_space_or_end(std::string_view text, size_t index) {
    return index >= text.size() || text[index] == ' ';
}

// The text without a trailing comment (" #...") and trailing spaces; `text` begins at a
// plain scalar, so a '#' counts only after a space.
std::string_view plain_part(std::string_view text) {
    size_t comment = text.find(" #");
    if (comment != std::string_view::npos) {
        text = text.substr(0, comment);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// What may follow a complete value on its line: spaces, then nothing or a comment.
void expect_line_end(std::string_view rest) {
    size_t index = 0;
    while (index < rest.size() && rest[index] == ' ') {
        ++index;
    }
    if (index < rest.size() && (index == 0 || rest[index] != '#')) {
        throw Declined{};
    }
}

bool is_decimal_integer(std::string_view text) {
    size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    std::string_view digits = text.substr(start);
    // Long enough for any count the files hold, short of the interpreter's limit on the
    // digits of an int read from text.
    if (digits.empty() || digits.size() > 100 || (digits[0] == '0' && digits.size() > 1)) {
        return false;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool is_one_of(std::string_view text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text == word) {
            return true;
        }
    }
    return false;
}

py::str text_object(std::string_view text) {
    return py::str(text.data(), text.size());
}

// The value of a plain scalar: null, a boolean, a decimal integer or a text.
py::object plain_value(std::string_view text) {
    if (text.empty() || is_one_of(text, {"~", "null", "Null", "NULL"})) {
        return py::none();
    }
    if (is_one_of(text, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
        return py::bool_(true);
    }
    if (is_one_of(text, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
        return py::bool_(false);
    }
    if (is_decimal_integer(text)) {
        std::string digits(text);
        PyObject* number = PyLong_FromString(digits.c_str(), nullptr, 10);
        if (number == nullptr) {  // more digits than the interpreter converts
            PyErr_Clear();
            throw Declined{};
        }
        return py::reinterpret_steal<py::object>(number);
    }
    // The beginnings of an indicator, of a number, a date or a time, of the merge key
    // and the value key: any of these is left to the safe loader.
    if (std::strchr("-?:,[]{}#&*!|>'\"%@`+.0123456789<=", text[0]) != nullptr) {
        throw Declined{};
    }
    // A ": " would make it a mapping, a trailing ':' a key; a '\'' or '"' inside is text,
    // but keep off anything a reader could take for more than one token.
    if (text.find(": ") != std::string_view::npos || text.back() == ':') {
        throw Declined{};
    }
    return text_object(text);
}

// A quoted scalar at the start of `text`: its value, and in `rest` what follows it.
py::str quoted_value(std::string_view text, std::string_view& rest) {
    const char quote = text[0];
    std::string value;
    size_t index = 1;
    while (true) {
        if (index >= text.size()) {
            throw Declined{};  // goes on over lines: folded by rules left to the loader
        }
        char c = text[index];
        if (c == quote) {
            if (quote == '\'' && index + 1 < text.size() && text[index + 1] == '\'') {
                value += '\'';
                index += 2;
                continue;
            }
            break;
        }
        if (quote == '"' && c == '\\') {
            if (index + 1 >= text.size()) {
                throw Declined{};
            }
            // Each escape letter and the character it stands for.
            static constexpr std::string_view escapes = "\\\\\"\"//n\nt\tr\r0\0a\ab\bv\vf\fe\x1b"sv;
            char escaped = text[index + 1];
            size_t found = std::string_view::npos;
            for (size_t pair = 0; pair < escapes.size(); pair += 2) {
                if (escapes[pair] == escaped) {
                    found = pair;
                    break;
                }
            }
            if (found == std::string_view::npos) {
                throw Declined{};
            }
            value += escapes[found + 1];
            index += 2;
            continue;
        }
        value += c;
        ++index;
    }
    rest = text.substr(index + 1);
    return py::str(value);
}

class Reader {
public:
    explicit Reader(std::vector<Line> lines) : lines_(std::move(lines)) {}

    py::object document() {
        if (lines_.empty()) {
            return py::none();
        }
        py::object value = collection(lines_[0].indent);
        if (position_ != lines_.size()) {
            throw Declined{};
        }
        return value;
    }

private:
    static constexpr int MAX_DEPTH = 100;
    std::vector<Line> lines_;
    size_t position_ = 0;
    int depth_ = 0;

    static bool is_entry(std::string_view text) {
        return text[0] == '-' && is_space_or_end(text, 1);
    }

    // The block collection whose first line is the current one, at `indent`. Deep
    // nesting is left to the loader, which bounds it as it does.
    py::object collection(size_t indent) {
        if (++depth_ > MAX_DEPTH) {
            throw Declined{};
        }
        py::object value =
            is_entry(lines_[position_].text) ? py::object(sequence(indent)) : mapping(indent);
        --depth_;
        return value;
    }

    // The value that the rest of a line holds after "- " (in_sequence) or "key:", or,
    // when the line holds none, the block node on the lines below, more indented than
    // `indent` (a sequence below a key may also stand at the key's indent). An empty
    // value is null.
    py::object value(std::string_view rest, size_t column, size_t indent, bool in_sequence) {
        size_t skip = 0;
        while (skip < rest.size() && rest[skip] == ' ') {
            ++skip;
        }
        rest.remove_prefix(skip);
        column += skip;
        if (rest.empty() || rest[0] == '#') {
            ++position_;
            if (position_ < lines_.size()) {
                const Line& next = lines_[position_];
                if (next.indent > indent) {
                    return collection(next.indent);
                }
                if (!in_sequence && next.indent == indent && is_entry(next.text)) {
                    return sequence(indent, true);
                }
            }
            return py::none();
        }
        if (in_sequence && (is_entry(rest) || begins_mapping_entry(rest))) {
            // "- - item" or "- key: value": a collection inside the item, beginning on
            // this line at the column of its first entry
            lines_[position_] = Line{column, rest};
            return collection(column);
        }
        if (is_entry(rest)) {
            throw Declined{};
        }
        py::object scalar = one_line_value(rest);
        ++position_;
        if (position_ < lines_.size() && lines_[position_].indent > indent) {
            throw Declined{};  // a text going on over lines, or an error
        }
        return scalar;
    }

    static bool begins_mapping_entry(std::string_view text) {
        if (text[0] == '\'' || text[0] == '"') {
            std::string_view rest;
            quoted_value(text, rest);
            return !rest.empty() && rest[0] == ':' && is_space_or_end(rest, 1);
        }
        return mapping_key_end(text) != std::string_view::npos;
    }

    // A scalar or an empty flow collection that makes up the rest of the line.
    static py::object one_line_value(std::string_view text) {
        std::string_view rest;
        if (text[0] == '\'' || text[0] == '"') {
            py::str value = quoted_value(text, rest);
            expect_line_end(rest);
            return value;
        }
        if (text[0] == '[' || text[0] == '{') {
            const char close = text[0] == '[' ? ']' : '}';
            size_t index = 1;
            while (index < text.size() && text[index] == ' ') {
                ++index;
            }
            if (index >= text.size() || text[index] != close) {
                throw Declined{};
            }
            expect_line_end(text.substr(index + 1));
            return close == ']' ? py::object(py::list()) : py::object(py::dict());
        }
        return plain_value(plain_part(text));
    }

    // Where the ':' after a plain key ends the key on this line, or npos.
    static size_t mapping_key_end(std::string_view text) {
        for (size_t index = 0; index < text.size(); ++index) {
            if (text[index] == ':' && is_space_or_end(text, index + 1)) {
                return index;
            }
            if (text[index] == '#' && index > 0 && text[index - 1] == ' ') {
                return std::string_view::npos;
            }
        }
        return std::string_view::npos;
    }

    // The sequence at `indent`; one below a key at the same indent ends where the
    // key's mapping goes on.
    py::list sequence(size_t indent, bool below_key = false) {
        py::list items;
        while (position_ < lines_.size() && lines_[position_].indent == indent &&
               is_entry(lines_[position_].text)) {
            std::string_view text = lines_[position_].text;
            items.append(value(text.substr(1), indent + 1, indent, true));
        }
        end_of_collection(below_key ? indent + 1 : indent);
        return items;
    }

    py::dict mapping(size_t indent) {
        py::dict entries;
        while (position_ < lines_.size() && lines_[position_].indent == indent) {
            std::string_view text = lines_[position_].text;
            py::object key;
            std::string_view rest;
            if (text[0] == '\'' || text[0] == '"') {
                key = quoted_value(text, rest);
                if (rest.empty() || rest[0] != ':' || !is_space_or_end(rest, 1) ||
                    rest.data() - text.data() > 1000) {
                    throw Declined{};
                }
                rest.remove_prefix(1);
            } else {
                size_t end = mapping_key_end(text);
                // A key longer than a loader takes for one on a single line is declined.
                if (end == std::string_view::npos || end == 0 || text[end - 1] == ' ' ||
                    end > 1000) {
                    throw Declined{};
                }
                key = plain_value(text.substr(0, end));
                rest = text.substr(end + 1);
            }
            size_t column = indent + static_cast<size_t>(rest.data() - text.data());
            entries[key] = value(rest, column, indent, false);
        }
        end_of_collection(indent);
        return entries;
    }

    // After a collection at `indent`, the next line must belong to an enclosing one.
    void end_of_collection(size_t indent) {
        if (position_ < lines_.size() && lines_[position_].indent >= indent) {
            throw Declined{};
        }
    }
};

// The lines that hold something, or Declined for a character outside printable ASCII
// and the line feed, or a line that could be a document marker or a directive.
std::vector<Line> content_lines(std::string_view text) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        for (char c : line) {
            if (c < ' ' || c > '~') {
                throw Declined{};
            }
        }
        if (line.substr(0, 3) == "---" || line.substr(0, 3) == "..." || line.substr(0, 1) == "%") {
            throw Declined{};
        }
        size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos || line[indent] == '#') {
            continue;
        }
        lines.push_back(Line{indent, line.substr(indent)});
    }
    return lines;
}

// (value,) for a text this reader takes, None for one it leaves to the safe loader.
py::object read_text(py::object source) {
    if (!py::isinstance<py::str>(source)) {
        return py::none();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();  // lone surrogates: the loader words the error
        return py::none();
    }
    try {
        Reader reader(content_lines(std::string_view(data, static_cast<size_t>(size))));
        return py::make_tuple(reader.document());
    } catch (const Declined&) {
        return py::none();
    }
}

}  // namespace

PYBIND11_MODULE(_simple_yaml, m) {
    interop::def_function(m, "read", "(source)", &read_text,
                          "(value,) of a YAML text this reader takes; None for any other "
                          "text or object, which the safe loader reads.");
}
