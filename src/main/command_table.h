#pragma once

#include "main/dispatch.h"

namespace tarnwick::main {

// Every command the back end answers, the window and the headless host alike.
CommandTable build_command_table();

// The table built once for the process.
const CommandTable& command_table();

}  // namespace tarnwick::main
