// The temporary directory of a manifest job: made as tempfile.mkdtemp makes it and
// removed as shutil.rmtree removes it (through directory descriptors, with its audit
// event), without importing those modules (and the random, fnmatch, re and compression
// modules they import) in the common case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// Whether the directory open at fd holds exactly one entry, `name`, and that no directory.
bool holds_only(int fd, const std::string& name) {
    const int listing_fd = dup(fd);
    DIR* listing = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
    if (listing == nullptr) {
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return false;
    }
    int entries = 0;
    bool found = false;
    while (const struct dirent* entry = readdir(listing)) {
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") {
            ++entries;
            found = found || entry_name == name;
        }
    }
    closedir(listing);
    struct stat status;
    return entries == 1 && found && fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISDIR(status.st_mode);
}

// The directory as the run left it, the job script alone in it, removed as shutil.rmtree
// removes it: through a descriptor of the directory opened without following a link, so
// that a directory swapped for a link meanwhile leads nowhere. False, with nothing
// removed, for a directory that holds anything else or cannot be looked at.
bool remove_as_left(py::handle directory, py::handle jobfile) {
    py::module_ os = py::module_::import("os");
    const std::string path = py::bytes(os.attr("fsencode")(directory)).cast<std::string>();
    const std::string name =
        py::bytes(os.attr("fsencode")(os.attr("path").attr("basename")(jobfile))).cast<std::string>();
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct Closing {
        int fd;
        ~Closing() { close(fd); }
    } closing{fd};
    if (!holds_only(fd, name)) {
        return false;
    }
    py::module_::import("sys").attr("audit")("shutil.rmtree", directory, py::none());
    if (unlinkat(fd, name.c_str(), 0) < 0) {
        interop::raise_os_error(errno, path + "/" + name);
    }
    if (rmdir(path.c_str()) < 0) {
        interop::raise_os_error(errno, path);
    }
    return true;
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
    if (!is_loaded("shutil") && remove_as_left(directory, jobfile)) {
        return;
    }
    // Anything else, and any failure to look, as shutil.rmtree handles and reports it.
    py::module_::import("shutil").attr("rmtree")(directory);
}

}  // namespace holdane
