// gridlume: reads the configuration and runs the viewer (app/FrameLoop.h). A raised error ends the
// run: its text goes to stderr as one line and the status is 1.

#include "app/FrameLoop.h"
#include "app/ProcessSetup.h"
#include "config/AppConfig.h"

#include <exception>
#include <iostream>

int main(int argc, char* argv[]) {
    const ConfigParseResult parsed = parseAppConfig(argc, argv);
    if (parsed.shouldExit) {
        return parsed.exitCode;
    }
    setUpProcess(parsed.config);
    try {
        return runViewer(parsed.config);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
