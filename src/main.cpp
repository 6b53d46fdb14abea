#include <string>
#include <vector>

#include "app/command_line_bytes.h"
#include "app/console_application.h"

int main(int argc, char** argv) {
    // First, before any library starts: from here on no other user reads a device password given
    // with "-t" in /proc/PID/cmdline.
    const std::vector<std::string> arguments = kt::takeArguments(argc, argv);
    return kt::runClient(arguments);
}
