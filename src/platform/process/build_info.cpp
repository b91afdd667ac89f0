// The build's identity, from compile definitions that the build system sets on this file alone
// (so that a new revision recompiles one file).

#include "platform/process/process_metrics.hpp"

#ifndef MIRABELT_VERSION
#error "MIRABELT_VERSION is set by the build"
#endif
#ifndef MIRABELT_REVISION
#error "MIRABELT_REVISION is set by the build"
#endif

namespace platform::process {

BuildInfo ThisBuild() { return {.version = MIRABELT_VERSION, .revision = MIRABELT_REVISION}; }

}  // namespace platform::process
