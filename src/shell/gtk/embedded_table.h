#pragma once

// The interface build compiled into the app (generated at build time; see
// cmake/EmbedInterface.cmake).

#include "shell/embedded_assets.h"

namespace tarnwick::shell::gtk {

const EmbeddedAssets& embedded_assets();

}  // namespace tarnwick::shell::gtk
