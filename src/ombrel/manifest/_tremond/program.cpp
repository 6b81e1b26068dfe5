/*
 * Keeps one process-wide path to the relay program, set either by the extension module or from the
 * running executable, and read when the interactive relay spawns its job child.
 */
#include "ombrel/manifest/_tremond/program.hpp"

#include <limits.h>
#include <unistd.h>

#include "ombrel/manifest/_tremond/spawn.hpp"

namespace relay {

namespace {
std::string& stored_path() {
    static std::string path;
    return path;
}
}  // namespace

const std::string& program_path() {
    return stored_path();
}

void set_program_path(const std::string& path) {
    stored_path() = path;
}

void set_program_path_from_self() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0) {
        throw_errno("readlink", "/proc/self/exe");
    }
    // readlink adds no terminating null, so the length it returned bounds the copy.
    stored_path().assign(buffer, static_cast<size_t>(length));
}

}  // namespace relay
