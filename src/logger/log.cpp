#include "logger/log.h"

// Placeholder until the pipeline lands.
namespace tarnwick::logger {
bool enabled(Level, std::string_view) { return false; }
void log(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
}  // namespace tarnwick::logger
