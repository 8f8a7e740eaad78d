// ProcessSetup: what the process as a whole needs before the viewer starts, once the configuration
// is known: standard streams that cannot kill it and the memory budget of the flow feeds.
#pragma once

#include "config/AppConfig.h"

// A closed or broken stdout or stderr (a log reader that went away, `| head`) then only ends the
// logging: SIGPIPE is ignored, and a standard descriptor that is not open at all is pointed at
// /dev/null so no file the viewer opens later can take its number and receive its lines.
void setUpProcess(const AppConfig& config);
