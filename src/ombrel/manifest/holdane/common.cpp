#include "ombrel/manifest/holdane/holdane.hpp"

namespace holdane {

py::module_ module() {
    return py::module_::import(MODULE_NAME);
}

py::object logger() {
    return module().attr("logger");
}

bool truthy(py::handle value) {
    int answer = PyObject_IsTrue(value.ptr());
    if (answer < 0) {
        throw py::error_already_set();
    }
    return answer == 1;
}

}  // namespace holdane
