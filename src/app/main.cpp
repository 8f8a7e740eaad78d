// gridlume: reads the configuration and runs the viewer (app/FrameLoop.h). A raised error ends the
// run: its text goes to stderr as one line and the status is 1. Standard output is a queue for the
// whole run (app/StdoutLog.h), drained before the process ends.

#include "app/FrameLoop.h"
#include "app/ProcessSetup.h"
#include "app/StdoutLog.h"
#include "config/AppConfig.h"

#include <exception>
#include <iostream>

int main(int argc, char* argv[]) {
    const ConfigParseResult parsed = parseAppConfig(argc, argv);
    if (parsed.shouldExit) {
        return parsed.exitCode;
    }
    setUpProcess(parsed.config);
    startStdoutLog();
    int status = 1;
    try {
        status = runViewer(parsed.config);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
    }
    stopStdoutLog();
    return status;
}
