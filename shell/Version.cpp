/*
 * Defines the shared version text once, from a macro.
 */
#include "shell/Version.h"

#include "shell/BuildInfo.h"

namespace Mox {

const char* const kVersionText = VLX_VERSION_TEXT;

}  // namespace Mox
