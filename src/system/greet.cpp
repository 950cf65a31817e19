/*
 * Builds the greeting by placing the name between two fixed texts.
 */
#include "system/greet.h"

namespace tarnwick::system {

std::string greet(std::string_view name) {
    std::string out = "Hello, ";
    out += name;
    out += "! Tarnwick's back end is listening.";
    return out;
}

}  // namespace tarnwick::system
