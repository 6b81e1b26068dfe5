// zelkor.ombrel.manifest._tremond: the manifest signal relay as a module. It defines the
// one-byte messages of the relay protocol and the relay's operations; the relay program
// built from the same core is installed beside it, at RELAY_PROGRAM.
#include <dlfcn.h>

#include <string>

#include "interop/interop.hpp"
#include "ombrel/manifest/_tremond/program.hpp"
#include "ombrel/manifest/_tremond/relay.hpp"
#include "ombrel/manifest/_tremond/spawn.hpp"

namespace py = pybind11;

namespace {

// Asks the dynamic linker which file holds this very function, which is the extension module, and
// names the program in the same directory. A module at /opt/m/_tremond.so gives /opt/m/_tremond; a
// name without a slash gives ./_tremond.
std::string installed_program_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&installed_program_path), &info) == 0 ||
        info.dli_fname == nullptr) {
        throw std::runtime_error("cannot locate the _tremond module file");
    }
    std::string module_file = info.dli_fname;
    std::string::size_type slash = module_file.rfind('/');
    std::string directory = slash == std::string::npos ? "." : module_file.substr(0, slash);
    return directory + "/_tremond";
}

}  // namespace

PYBIND11_MODULE(_tremond, m) {
    // Turns the core's OsError into a Python OSError with its code and file name. Any other
    // exception leaves the lambda again and goes to the next translator.
    py::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const relay::OsError& os_error) {
            interop::raise_os_error(os_error.code, os_error.filename);
        }
    });

    // SIGINT_RECEIVED and FORWARD_SIGINT are both b"I"; the pipe a byte travels on tells them
    // apart, so the values cannot be compared without knowing the direction.
    m.attr("READY") = py::bytes(std::string(1, relay::READY));
    m.attr("SIGINT_RECEIVED") = py::bytes(std::string(1, relay::SIGINT_RECEIVED));
    m.attr("FORWARD_SIGINT") = py::bytes(std::string(1, relay::FORWARD_SIGINT));
    m.attr("FORWARD_SIGTERM") = py::bytes(std::string(1, relay::FORWARD_SIGTERM));
    m.attr("START") = py::bytes(std::string(1, relay::START));

    // A returncode of 3 is simply returned, while -15 ends the calling process itself by SIGTERM.
    interop::def_function(m, "_exit_with_returncode", "(returncode)", [](py::object returncode) {
        return relay::exit_with_returncode(static_cast<int>(interop::as_long(returncode)));
    });
    // The path is converted while the GIL is still held, because the core runs without it. On
    // success the calling process stops, then becomes bash, so Python code after the call runs
    // only if it raised.
    interop::def_function(m, "_start_job", "(jobfile)", [](py::object jobfile) {
        std::string path = interop::as_path(jobfile);
        py::gil_scoped_release release;
        relay::start_job(path);
    });
    // This too replaces the calling process with bash, after making it the leader of a new group
    // and writing READY to notification_fd.
    interop::def_function(m, "run_noninteractive_signal_relay", "(jobfile, notification_fd)",
                          [](py::object jobfile, py::object notification_fd) {
                              std::string path = interop::as_path(jobfile);
                              int notification = static_cast<int>(interop::as_long(notification_fd));
                              py::gil_scoped_release release;
                              relay::run_noninteractive_signal_relay(path, notification);
                          });
    // Blocks until the job has ended. A job ended by a signal ends the caller by that signal too,
    // so a value comes back only for an ordinary exit.
    interop::def_function(m, "run_interactive_signal_relay",
                          "(jobfile, notification_fd, command_fd)",
                          [](py::object jobfile, py::object notification_fd, py::object command_fd) {
                              std::string path = interop::as_path(jobfile);
                              int notification = static_cast<int>(interop::as_long(notification_fd));
                              int command = static_cast<int>(interop::as_long(command_fd));
                              py::gil_scoped_release release;
                              return relay::run_interactive_signal_relay(path, notification,
                                                                         command);
                          });

    // The interactive relay spawns its job child from the stored path. Inside the module it must
    // be set this way, since the running executable is the Python interpreter.
    std::string program = installed_program_path();
    relay::set_program_path(program);
    m.attr("RELAY_PROGRAM") = program;
}
