// Calling with `**mapping` as the interpreter does it, for values that may not be dicts.
#pragma once

#include "interop/interop.hpp"

namespace brisfen {

// callable(*args, **keywords): any mapping is spread into keyword arguments; a value
// without keys() raises the interpreter's TypeError "<callable>() argument after ** must
// be a mapping, not <type>".
pybind11::object call_with_keywords(pybind11::handle callable, pybind11::tuple args,
                                    pybind11::handle keywords);

}  // namespace brisfen
