// zelkor.ombrel.manifest._sentrel: the manifest process supervisor. run_job starts a job
// script under the relay program in a process group of its own and forwards termination
// signals to that group.
#include "interop/lazy_import.hpp"
#include "ombrel/manifest/_sentrel/supervisor.hpp"

namespace py = pybind11;

// The body runs when the module is first imported, so an exception thrown by any statement here
// makes that import fail.
PYBIND11_MODULE(_sentrel, m) {
    // Imported eagerly, unlike the logger and TimeoutExpired, so _tremond must be importable
    // before anything below is registered.
    m.attr("_tremond") = py::module_::import("zelkor.ombrel.manifest._tremond");
    interop::lazy_logger(m, "logger", sentrel::MODULE);
    m.attr("MANIFEST_SHUTDOWN_TIMEOUT") = 60;
    m.attr("MANIFEST_KILL_TIMEOUT") = 5;
    // Deriving from Exception rather than BaseException means a broad "except Exception" in Python
    // code also catches this interrupt.
    m.attr("_ManifestInterrupt") = interop::make_class(
        sentrel::MODULE, "_ManifestInterrupt", py::make_tuple(interop::builtin("Exception")),
        py::handle(), "Continue manifest job shutdown outside a signal handler.");
    interop::lazy_from_import(m, "subprocess", {"TimeoutExpired"});
    sentrel::register_relay_process(m);

    interop::def_function(m, "_signal_process_group", "(process, signum)",
                          [](py::object process, py::object signum) {
                              return sentrel::signal_process_group(
                                  process, static_cast<int>(interop::as_long(signum)));
                          });
    interop::def_function(m, "_process_group_exists", "(process)", [](py::object process) {
        return sentrel::process_group_exists(process);
    });
    // The default for stop_waiting comes from the signature text, since the lambda itself declares
    // none.
    interop::def_function(
        m, "_wait_for_process_group", "(process, timeout, stop_waiting=None)",
        [](py::object process, py::object timeout, py::object stop_waiting) {
            // Stays empty when stop_waiting is None; calling an empty std::function throws
            // std::bad_function_call, so the wait has to test it first.
            std::function<bool()> callback;
            if (!stop_waiting.is_none()) {
                // Capturing by value holds a reference to the Python callable for as long as the
                // callback exists. The result is judged by truthiness, so a callable returning
                // None or 0 does not ask to stop.
                callback = [stop_waiting] { return interop::is_true(stop_waiting()); };
            }
            return sentrel::wait_for_process_group(process, timeout, callback);
        });
    interop::def_function(m, "_terminate_starting_relay", "(process)", [](py::object process) {
        return sentrel::terminate_starting_relay(process);
    });
    interop::def_function(
        m, "_start_noninteractive_relay", "(jobfile, jobpath)",
        [](py::object jobfile, py::object jobpath) {
            // Only the process is handed back; the descriptor fields of the StartedRelay result
            // are used by the interactive variant alone.
            return sentrel::start_relay(false, sentrel::file_system_path(jobfile),
                                        sentrel::file_system_path(jobpath))
                .process;
        });
    interop::def_function(
        m, "_start_interactive_relay", "(jobfile, jobpath)",
        [](py::object jobfile, py::object jobpath) {
            sentrel::StartedRelay started = sentrel::start_relay(
                true, sentrel::file_system_path(jobfile), sentrel::file_system_path(jobpath));
            // Callers unpack by position, so the order process, notification descriptor, command
            // descriptor must stay fixed.
            return py::make_tuple(started.process, started.notification_fd, started.command_fd);
        });
    interop::def_function(
        m, "run_job", "(jobfile, jobpath)",
        [](py::object jobfile, py::object jobpath) {
            // Both paths are converted before run_job is entered, so a conversion that throws
            // means no job is started.
            return sentrel::run_job(sentrel::file_system_path(jobfile),
                                    sentrel::file_system_path(jobpath));
        },
        "Run a manifest job and forward termination signals to its group.");
}
