// Where the relay program lives: the interactive relay starts its job child from it.
#pragma once

#include <string>

namespace relay {

const std::string& program_path();

// In the extension module: the program installed beside it.
void set_program_path(const std::string& path);

// In the program itself: its own executable.
void set_program_path_from_self();

}  // namespace relay
