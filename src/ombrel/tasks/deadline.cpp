// The runtime deadline: a wall-clock time after which no task wait of the run goes on,
// taken from the testbed's reservation end time less a guard.
#include "ombrel/tasks/tasks.hpp"

namespace tasks {

namespace {

py::object utc() {
    return interop::ModuleNames(MODULE)["timezone"].attr("utc");
}

// Timezone-aware, because Python refuses to subtract a naive datetime from an aware one;
// parse_runtime_deadline returns aware moments for the same reason.
py::object now() {
    return interop::ModuleNames(MODULE)["datetime"].attr("now")(utc());
}

// Negative once the moment has passed; callers turn that into 0 themselves.
double seconds_until(py::handle moment) {
    return (moment - now()).attr("total_seconds")().cast<double>();
}

std::string iso(py::handle moment) {
    return text(moment.attr("isoformat")());
}

// Only logs. The caller has to put the default in place of the guard afterwards.
void invalid_guard(py::handle guard) {
    log("warning", "Invalid runtime deadline guard seconds %r; using %s", guard,
        interop::ModuleNames(MODULE)["DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS"]);
}

// Replaces any deadline already set. An end time that cannot be parsed returns false and leaves
// the earlier deadline and reason untouched. With an end time 3600 seconds away and a guard of
// 1800, the deadline lies 1800 seconds from now.
py::object set_runtime_deadline(py::object self, py::object end_time, py::object reason,
                                py::object guard_seconds) {
    const interop::ModuleNames g(MODULE);
    py::object deadline = g["_parse_runtime_deadline"](end_time);
    if (deadline.is_none()) {
        log("warning", "Could not set task runtime deadline from %r", end_time);
        return py::bool_(false);
    }
    py::object guard = guard_seconds;
    // A guard passed by the caller wins over the configured one, and 0 counts as passed. Both go
    // through the same checks below.
    if (guard.is_none()) {
        guard = g["cfg"].attr("get")(g["RUNTIME_DEADLINE_GUARD_SECONDS_CFG"],
                                     g["DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS"]);
    }
    try {
        // Numeric strings are accepted, so "600" becomes 600.0. Text such as "abc" (ValueError) or
        // a list (TypeError) falls back to the default.
        guard = interop::builtin("float")(guard);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) {
            throw;
        }
        invalid_guard(guard);
        guard = g["DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS"];
    }
    // float() also accepts "nan" and "inf". NaN compares false with everything, so without the
    // isfinite test it would slip past each comparison below and the deadline would silently get
    // no guard.
    if (!g["math"].attr("isfinite")(guard).cast<bool>() || interop::as_double(guard) < 0) {
        invalid_guard(guard);
        guard = g["DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS"];
    }
    double remaining = seconds_until(deadline);
    // Keeps the guard from moving the deadline into the past: with 600 seconds left, a guard of
    // 1800 becomes 600 and the deadline is about now. If the end time has already passed, the
    // guard becomes 0 and the deadline stays at that end time.
    if (interop::as_double(guard) > remaining) {
        py::object capped = remaining > 0 ? py::object(py::float_(remaining)) : py::int_(0);
        log("warning",
            "Runtime deadline guard seconds %s exceeds the remaining reservation runtime %s; "
            "capping the guard",
            guard, capped);
        guard = capped;
    }
    if (interop::as_double(guard) > 0) {
        deadline = deadline - g["timedelta"](py::arg("seconds") = guard);
    }
    self.attr("_runtime_deadline") = deadline;
    self.attr("_runtime_deadline_reason") =
        py::bool_(reason) ? reason : py::str(percent("runtime deadline %s", iso(deadline)));
    log("info", "Task runtime deadline set to %s (%s)", iso(deadline),
        self.attr("_runtime_deadline_reason"));
    return py::bool_(true);
}

// Does nothing while a deadline is set, so an explicit one is kept and repeated calls are cheap.
// After clear_runtime_deadline, or when the end time could not be parsed, the next call reads the
// testbed again.
py::object set_runtime_deadline_from_testbed(py::object self) {
    if (!self.attr("_runtime_deadline").is_none()) {
        return py::bool_(false);
    }
    py::object job = interop::getattr_or(self.attr("runtime"), "job", py::none());
    py::object testbed = interop::getattr_or(job, "testbed", py::none());
    py::object custom = interop::getattr_or(testbed, "custom", py::none());
    py::object mapping = interop::ModuleNames(MODULE)["Mapping"];
    // The testbed may be an object with a custom attribute or a plain mapping with a "custom" key;
    // the attribute is tried first.
    if (custom.is_none() && py::isinstance(testbed, mapping)) {
        custom = testbed.attr("get")("custom");
    }
    if (!py::bool_(custom)) {
        custom = py::dict();
    }
    if (!py::isinstance(custom, mapping)) {
        return py::bool_(false);
    }
    py::object end_time = custom.attr("get")("reservation_end_time");
    if (!py::bool_(end_time)) {
        return py::bool_(false);
    }
    return self.attr("set_runtime_deadline")(
        end_time,
        py::arg("reason") = percent("reservation end time %s", end_time));
}

void log_before_task_start(py::object self, py::object taskid) {
    self.attr("set_runtime_deadline_from_testbed")();
    py::object deadline = self.attr("_runtime_deadline");
    if (deadline.is_none()) {
        return;
    }
    log("info", "Task '%s' runtime deadline before start: %s (effective deadline %s)", taskid,
        self.attr("_runtime_deadline_reason"), iso(deadline));
}

// Gives the seconds a wait may last and, only when the deadline is what limits it, the reason.
// With 1200 seconds left, a maximum of 3600 gives (1200, reason) and a maximum of 600 gives (600,
// None). With neither limit, both values are None.
py::tuple runtime_deadline_timeout(py::object self, py::object max_runtime) {
    self.attr("set_runtime_deadline_from_testbed")();
    py::object deadline = self.attr("_runtime_deadline");
    if (deadline.is_none()) {
        return py::make_tuple(max_runtime, py::none());
    }
    double seconds = seconds_until(deadline);
    py::object remaining = seconds > 0 ? py::object(py::float_(seconds)) : py::int_(0);
    // On a tie the task's own maximum runtime wins and no reason is given.
    if (max_runtime.is_none() || remaining < max_runtime) {
        return py::make_tuple(remaining, self.attr("_runtime_deadline_reason"));
    }
    return py::make_tuple(max_runtime, py::none());
}

void clear_runtime_deadline(py::object self) {
    self.attr("_runtime_deadline") = py::none();
    self.attr("_runtime_deadline_reason") = py::none();
}

}  // namespace

// Returns an aware UTC datetime, or None for empty values, unsupported types and malformed text. A
// time of 12:00+02:00 comes back as 10:00 UTC.
py::object parse_runtime_deadline(py::object value) {
    if (!py::bool_(value)) {
        return py::none();
    }
    py::object datetime = interop::ModuleNames(MODULE)["datetime"];
    py::object moment;
    if (py::isinstance(value, datetime)) {
        moment = value;
    } else if (!py::isinstance<py::str>(value)) {
        return py::none();
    } else {
        std::string stripped = value.attr("strip")().cast<std::string>();
        if (stripped.empty()) {
            return py::none();
        }
        // Not every Python version's fromisoformat accepts the Z suffix, so it is spelled as an
        // explicit offset.
        if (stripped.back() == 'Z') {
            stripped = stripped.substr(0, stripped.size() - 1) + "+00:00";
        }
        try {
            moment = datetime.attr("fromisoformat")(stripped);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) {
                throw;
            }
            return py::none();
        }
    }
    // A time without a zone is taken as UTC. This must come before astimezone, which would read a
    // naive time as local time.
    if (moment.attr("tzinfo").is_none()) {
        moment = moment.attr("replace")(py::arg("tzinfo") = utc());
    }
    return moment.attr("astimezone")(utc());
}

void define_deadline_operations(py::handle cls) {
    using interop::def_method;
    interop::def_readonly_property(
        cls, "runtime_deadline", [](py::object self) { return self.attr("_runtime_deadline"); });
    interop::def_readonly_property(cls, "runtime_deadline_reason", [](py::object self) {
        return self.attr("_runtime_deadline_reason");
    });
    def_method(cls, "set_runtime_deadline_from_testbed", "(self)",
               &set_runtime_deadline_from_testbed);
    def_method(cls, "set_runtime_deadline", "(self, end_time, reason=None, guard_seconds=None)",
               &set_runtime_deadline);
    def_method(cls, "clear_runtime_deadline", "(self)", &clear_runtime_deadline);
    def_method(cls, "log_runtime_deadline_before_task_start", "(self, taskid)",
               &log_before_task_start);
    def_method(cls, "runtime_deadline_timeout", "(self, max_runtime=None)",
               &runtime_deadline_timeout);
}

}  // namespace tasks
