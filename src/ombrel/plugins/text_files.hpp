// Text files of the report-file plugins: a section's slice of a task log read back, and
// a generated page written out whole. Both go through the interpreter's own text files (the
// locale's default encoding, universal newlines), so offsets and lengths mean what the
// report recorded: `begin` a position in bytes, `size` a count of decoded characters.
#pragma once

#include "interop/interop.hpp"

namespace ombrel_plugins {

namespace py = pybind11;

// open(path).seek(begin), then read(size): the next `size` characters (all of the rest
// when size is -1, fewer when the file ends first).
inline py::object read_log_slice(py::handle path, py::handle begin, py::handle size) {
    return interop::with_open_file(path, "r", [&](py::object stream) {
        stream.attr("seek")(begin);
        return stream.attr("read")(size);
    });
}

// Writes `text` as the whole of a new file at `path`, which replaces a file of that name
// once complete (interop::with_new_file).
inline void write_text_file(py::handle path, py::handle text) {
    interop::with_new_file(path, "w", [&](py::object stream) { stream.attr("write")(text); });
}

}  // namespace ombrel_plugins
