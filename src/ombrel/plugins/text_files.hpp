// Text files of the report-file plugins: a section's slice of a task log read back, and
// a generated page written out. Both go through the interpreter's own text files (the
// locale's default encoding, universal newlines), so offsets and lengths mean what the
// report recorded: `begin` a position in bytes, `size` a count of decoded characters.
#pragma once

#include "interop/interop.hpp"

namespace ombrel_plugins {

namespace py = pybind11;

// Closes `stream` after `use(stream)`, also when `use` fails; gives what `use` gave.
template <typename F>
py::object with_closed(py::object stream, F&& use) {
    py::object result;
    try {
        result = use(stream);
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return result;
}

// open(path).seek(begin), then read(size): the next `size` characters (all of the rest
// when size is -1, fewer when the file ends first).
inline py::object read_log_slice(py::handle path, py::handle begin, py::handle size) {
    return with_closed(interop::builtin("open")(path), [&](py::object stream) {
        stream.attr("seek")(begin);
        return stream.attr("read")(size);
    });
}

// open(path, "w").write(text): the file is created or replaced.
inline void write_text_file(py::handle path, py::handle text) {
    with_closed(interop::builtin("open")(path, "w"), [&](py::object stream) {
        return stream.attr("write")(text);
    });
}

}  // namespace ombrel_plugins
