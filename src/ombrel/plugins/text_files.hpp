// Text files of the report-file plugins: a section's slice of a task log read back, and
// a generated page written out whole. Both go through the interpreter's own text files (the
// locale's default encoding, universal newlines), so offsets and lengths mean what the
// report recorded: `begin` a position in bytes, `size` a count of decoded characters.
// A CI server reads the pages while the run goes on, or after the disk filled up: it
// finds the earlier file or the new one, never a part of it, and a page that cannot be
// written leaves no earlier one of its name in its place.
#pragma once

#include "interop/interop.hpp"

#include <optional>
#include <utility>
#include <vector>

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

// What the report-file plugins show of a run's report details: its result, its counts,
// the job's errors and its plugin runs' results. Files written from a report whose
// fingerprint is still the same show what it holds.
inline py::object report_fingerprint(py::handle details) {
    py::list plugins;
    for (py::handle plugin : interop::getattr_or(details, "plugins", py::list())) {
        plugins.append(py::repr(interop::getattr_or(plugin, "result", py::none())));
    }
    return py::make_tuple(py::repr(interop::getattr_or(details, "result", py::none())),
                          py::repr(interop::getattr_or(details, "summary", py::none())),
                          py::repr(interop::getattr_or(details, "details", py::none())),
                          plugins);
}

// Removes the file `path` when there is one.
inline void remove_file(py::handle path) {
    py::module_ os = py::module_::import("os");
    if (interop::is_true(os.attr("path").attr("lexists")(path))) {
        os.attr("unlink")(path);
    }
}

// Writes each file (a path and its text) whole, or removes it where it has no text; a
// file that cannot be written is removed too, so that no earlier file of that name
// stays in its place. Every file is tried; then the first failure passes on, as an error
// that names its file ("xunit.xml is not written: OSError: ...").
inline void write_or_remove(const std::vector<std::pair<py::object, py::object>>& files) {
    std::optional<py::error_already_set> failure;
    py::object failed_path;
    for (const auto& [path, text] : files) {
        try {
            if (text.is_none()) {
                remove_file(path);
            } else {
                write_text_file(path, text);
            }
        } catch (py::error_already_set& error) {
            if (!interop::matches(error, PyExc_Exception)) {
                throw;
            }
            if (!failure) {
                failure.emplace(error);
                failed_path = path;
            }
            try {
                remove_file(path);
            } catch (py::error_already_set& removal) {
                if (!interop::matches(removal, PyExc_Exception)) {
                    throw;
                }
            }
        }
    }
    if (failure) {
        interop::HandlingScope handling(*failure);
        py::object name = py::module_::import("os").attr("path").attr("basename")(failed_path);
        interop::raise(PyExc_RuntimeError,
                       py::str("{} is not written: {}")
                           .format(name, interop::error_line(*failure))
                           .cast<std::string>());
    }
}

}  // namespace ombrel_plugins
