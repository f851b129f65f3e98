#pragma once

namespace Mox {

// "6.0.0.0-<build id> (<arch>)"; shared by start-up and the version endpoint.
extern const char* const kVersionText;

}  // namespace Mox
