// Internals of zelkor.ombrel.manifest.holdane, the manifest runner.
#pragma once

#include <optional>
#include <string>

#include "interop/interop.hpp"

namespace holdane {

namespace py = pybind11;

inline constexpr const char* MODULE = "zelkor.ombrel.manifest.holdane";

using interop::format;


// The (name, value) pairs of a mapping's items(), each checked to be a pair.
py::list pairs(py::handle mapping);

// Completes the runtime section's environment with the Tcl and IXIA library variables.
py::object update_runtime_ixia(py::object runtime);

// The job script's pieces.
py::str environment_sources(py::handle runtime);
// With the masking module (`masking`), the lines as a log may show them: the values of
// variables whose names hold secrets masked, and the user-info of addresses hidden.
py::str environment_vars(py::handle runtime, py::handle masking = py::none());
py::str job_script(py::handle sources, py::handle vars, py::handle command_line);
// The dry-run description as one line of JSON.
py::str job_json(py::handle sources, py::handle environment_vars_dict,
                 py::handle command_line, py::handle jobpath);

// shlex.quote(text): the text as one word for the shell.
py::object shell_quote(py::handle text);

// What pathlib gives for the job script of a manifest: the stem of the manifest's file
// name, the script's name (the stem and ".py") and the directory of both.
struct ScriptPath {
    py::str stem;
    py::str name;
    py::str directory;
};

// The ScriptPath of a manifest path that is a text of plain components (no empty or
// "." component, at most one leading slash), whose pathlib parts are its components
// as written; nullopt for any other path, which pathlib reads.
std::optional<ScriptPath> simple_script_path(py::handle manifest_file);

// A new directory that only its owner may use, in the default temporary directory.
py::object make_job_directory();

// Removes the job directory and everything in it.
void remove_job_directory(py::handle directory);

// The module's main(): runs the job that the profile of the manifest describes. Not
// named main in C++, where checkers take every function of that name for the program's.
py::object run_profile(py::object profile, py::object manifest, py::object manifest_file,
                       py::object cli_args);

}  // namespace holdane
