// The places where the runner hands control to the user's code (a job file's main(), a
// plugin's stage method, a test script): a stop interrupts the code that runs inside one
// wherever it waits, also in the libraries it calls (zelkor.utils.user_code).
#pragma once

#include "interop/interop.hpp"

namespace ombrel {

// Marks the user's code for as long as it lives.
class UserCode {
public:
    UserCode()
        : module_(pybind11::module_::import("zelkor.utils.user_code")),
          token_(module_.attr("enter")()) {}

    ~UserCode() {
        // Runs while an error of the user's code may be on its way out: that error is
        // kept aside, and the mark is taken back whatever happens.
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            module_.attr("leave")(token_);
        } catch (pybind11::error_already_set&) {
            // leave() only edits a list; nothing it could raise is worth more
        }
        PyErr_Restore(type, value, traceback);
    }

    UserCode(const UserCode&) = delete;
    UserCode& operator=(const UserCode&) = delete;

private:
    pybind11::object module_;
    pybind11::object token_;
};

}  // namespace ombrel
