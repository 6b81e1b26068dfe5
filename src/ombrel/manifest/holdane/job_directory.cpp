// The temporary directory of a manifest job: made as tempfile.mkdtemp makes it and
// removed as shutil.rmtree removes it, without importing those modules (and the random,
// fnmatch, re and compression modules they import) in the common case.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "ombrel/manifest/holdane/holdane.hpp"

namespace holdane {

namespace {

constexpr const char* NAME_CHARACTERS = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr int NAMES_PER_CANDIDATE = 100;  // as tempfile probes a candidate directory
constexpr int NAMES_PER_DIRECTORY = 10000;  // tempfile.TMP_MAX

// Eight random characters, as tempfile names its files; seeded anew in each process, so
// that forked processes do not try the same names.
std::string random_name() {
    static thread_local std::mt19937 generator;
    static thread_local pid_t seeded_in = 0;
    if (seeded_in != getpid()) {
        generator.seed(std::random_device{}());
        seeded_in = getpid();
    }
    std::uniform_int_distribution<int> pick(0, 36);
    std::string name;
    for (int count = 0; count < 8; ++count) {
        name += NAME_CHARACTERS[pick(generator)];
    }
    return name;
}

bool is_loaded(const char* module) {
    return py::module_::import("sys").attr("modules").contains(module);
}

py::object join(py::handle directory, const std::string& name) {
    return py::module_::import("os.path").attr("join")(directory, name);
}

bool is_os_error(const py::error_already_set& error, PyObject* type = PyExc_OSError) {
    return interop::matches(error, type);
}

// Whether a file can be made and written in `directory`: tempfile's probe of a
// candidate for its default directory.
bool takes_files(py::handle directory) {
    py::module_ os = py::module_::import("os");
    int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
    for (int attempt = 0; attempt < NAMES_PER_CANDIDATE; ++attempt) {
        py::object filename = join(directory, random_name());
        try {
            py::object fd = os.attr("open")(filename, flags, 0600);
            try {
                try {
                    os.attr("write")(fd, py::bytes("blat"));
                } catch (py::error_already_set&) {
                    os.attr("close")(fd);
                    throw;
                }
                os.attr("close")(fd);
            } catch (py::error_already_set&) {
                os.attr("unlink")(filename);
                throw;
            }
            os.attr("unlink")(filename);
            return true;
        } catch (py::error_already_set& error) {
            if (is_os_error(error, PyExc_FileExistsError)) {
                continue;
            }
            if (is_os_error(error)) {
                return false;
            }
            throw;
        }
    }
    return false;
}

// tempfile.gettempdir() where tempfile is not loaded: the first of $TMPDIR, $TEMP, $TMP,
// /tmp, /var/tmp, /usr/tmp and the working directory that takes files, as an absolute
// path; None when none does. The process keeps what it found, as tempfile does.
py::object default_directory() {
    static std::string found;
    if (!found.empty()) {
        return py::module_::import("os").attr("fsdecode")(py::bytes(found));
    }
    py::module_ os = py::module_::import("os");
    py::list candidates;
    for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) {
        py::object value = os.attr("getenv")(variable);
        if (interop::is_true(value)) {
            candidates.append(value);
        }
    }
    for (const char* directory : {"/tmp", "/var/tmp", "/usr/tmp"}) {
        candidates.append(py::str(directory));
    }
    try {
        candidates.append(os.attr("getcwd")());
    } catch (py::error_already_set& error) {
        if (!is_os_error(error)) {
            throw;
        }
        candidates.append(os.attr("curdir"));
    }
    for (py::handle candidate : candidates) {
        py::object directory = py::reinterpret_borrow<py::object>(candidate);
        if (!directory.equal(os.attr("curdir"))) {
            directory = os.attr("path").attr("abspath")(directory);
        }
        if (takes_files(directory)) {
            found = py::bytes(os.attr("fsencode")(directory)).cast<std::string>();
            return directory;
        }
    }
    return py::none();
}

}  // namespace

py::object make_job_directory() {
    py::object directory = is_loaded("tempfile") ? py::object(py::none()) : default_directory();
    if (directory.is_none()) {
        // tempfile's own settings, or its error where no directory takes files
        return py::module_::import("tempfile").attr("mkdtemp")();
    }
    py::module_ os = py::module_::import("os");
    for (int attempt = 0; attempt < NAMES_PER_DIRECTORY; ++attempt) {
        py::object path = join(directory, "tmp" + random_name());
        py::module_::import("sys").attr("audit")("tempfile.mkdtemp", path);
        try {
            os.attr("mkdir")(path, 0700);
            return path;
        } catch (py::error_already_set& error) {
            if (!is_os_error(error, PyExc_FileExistsError)) {
                throw;
            }
        }
    }
    interop::raise_object(interop::builtin("FileExistsError")(
        EEXIST, "No usable temporary directory name found"));
}

void remove_job_directory(py::handle directory, py::handle jobfile) {
    if (!is_loaded("shutil")) {
        // The directory as the run left it: the job script alone, which goes first.
        py::module_ os = py::module_::import("os");
        py::object name = os.attr("path").attr("basename")(jobfile);
        try {
            py::object entries = os.attr("listdir")(directory);
            if (py::len(entries) == 1 && py::object(entries[py::int_(0)]).equal(name) &&
                !interop::is_true(os.attr("path").attr("islink")(directory)) &&
                !interop::is_true(os.attr("path").attr("isdir")(jobfile))) {
                os.attr("unlink")(jobfile);
                os.attr("rmdir")(directory);
                return;
            }
        } catch (py::error_already_set& error) {
            if (!is_os_error(error)) {
                throw;
            }
        }
    }
    // Anything else, and any failure, as shutil.rmtree handles and reports it.
    py::module_::import("shutil").attr("rmtree")(directory);
}

}  // namespace holdane
