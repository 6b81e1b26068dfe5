// A plugin whose stage methods are C++ functions attached with the toolkit, so that the
// stage dispatcher is tested on methods that are not Python functions.
#include "interop/interop.hpp"

namespace py = pybind11;

PYBIND11_MODULE(stage_plugins, m) {
    py::object base = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    py::object cls = interop::make_class("zelkor._native_tests.stage_plugins", "NativePlugin",
                                         py::make_tuple(base));

    // Each stage method appends (stage, arguments it received) to self.calls.
    auto record = [](py::object self, const char* stage, py::tuple received) {
        if (!interop::has_attribute(self, "calls")) {
            py::setattr(self, "calls", py::list());
        }
        self.attr("calls").attr("append")(py::make_tuple(stage, received));
    };
    interop::def_method(cls, "pre_job", "(self)",
                        [record](py::object self) { record(self, "pre_job", py::tuple()); });
    interop::def_method(cls, "pre_task", "(self, task)", [record](py::object self, py::object task) {
        record(self, "pre_task", py::make_tuple(task));
    });
    interop::def_method(cls, "post_task", "(self, task, reporter)",
                        [record](py::object self, py::object task, py::object reporter) {
                            record(self, "post_task", py::make_tuple(task, reporter));
                        });
    interop::def_method(
        cls, "post_job", "(self, job, reporter=None)",
        [record](py::object self, py::object job, py::object reporter) {
            record(self, "post_job", py::make_tuple(job, reporter));
        });

    m.attr("NativePlugin") = cls;

    // Its pre_job takes only variable arguments, so it is called with none.
    py::object variadic = interop::make_class("zelkor._native_tests.stage_plugins",
                                              "NativeVariadicPlugin", py::make_tuple(cls));
    interop::def_method(variadic, "pre_job", "(self, *args, **kwargs)",
                        [record](py::object self, py::tuple args, py::dict kwargs) {
                            py::list received(args);
                            for (auto item : kwargs) {
                                received.append(item.second);
                            }
                            record(self, "pre_job", py::tuple(received));
                        });
    m.attr("NativeVariadicPlugin") = variadic;
}
