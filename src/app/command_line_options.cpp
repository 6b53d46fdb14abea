/*
 * Describes the client's options to wxCmdLineParser and turns what it parsed into
 * CommandLineOptions. describeOptions must set up the parser before parsing, and storeOptions
 * reads it afterwards. Because the arguments reach the parser byte for byte, storeOptions converts
 * each value again: paths and text go through fileNameText, while the control command is kept as
 * raw bytes.
 */
#include "app/command_line_options.h"

#include "app/command_line_bytes.h"
#include "app/config_store.h"
#include "foundation/build_info.h"

namespace kt {

namespace {

const wxCmdLineEntryDesc kOptions[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "Display this help", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, "c", "config", "configuration file to use", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "a", "admin", "administrator mode", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "t", "control", "Issue command to running client", wxCMD_LINE_VAL_STRING,
     0},
    {wxCMD_LINE_SWITCH, "p", "preferipv6", "Prefer IPv6/IPv4 dual-stack", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "q", "language",
     "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "e", "autofind-off", "Start with auto-find off", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "r", "redirect",
     "When used with argument t, redirect output to file instead of console", wxCMD_LINE_VAL_STRING,
     0},
    {wxCMD_LINE_OPTION, "l", "log", "log file to write (\"OSEventLog\"=syslog)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "m", nullptr, "", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "n", "daemon", "run as a daemon", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

// Whether the option `name` was given; its value, read as file names are, goes to `value`, and
// `problem` says so when it is no such text.
bool foundText(const wxCmdLineParser& parser, const char* name, wxString& value,
               wxString& problem) {
    wxString given;
    // A value that is not file-name text still counts as found: `value` is left empty and
    // `problem` set, so the caller stores the empty value and storeOptions returns false at the
    // end. A later problem replaces an earlier message.
    if (!parser.Found(name, &given)) {
        return false;
    }
    if (!fileNameText(argumentBytes(given), value)) {
        problem = wxString::Format(
            "The value of option '%s' is no text in the encoding of file names", name);
    }
    return true;
}

}  // namespace

wxString usageLogo() {
    return wxString::Format("%s %s, %s", kDisplayName, kVersion, kDisplayName);
}

void describeOptions(wxCmdLineParser& parser) {
    parser.SetSwitchChars("-");
    parser.SetDesc(kOptions);
    parser.SetLogo(usageLogo());
}

bool logTargetIsFile(const wxString& logTarget) {
    return !logTarget.empty() && logTarget != "OSEventLog";
}

bool storeOptions(const wxCmdLineParser& parser, bool isAndroid, CommandLineOptions& options,
                  wxString& problem) {
    // Reset first, so an option not given keeps the struct's default.
    options = CommandLineOptions();
    wxString value;
    const auto found = [&](const char* name) { return foundText(parser, name, value, problem); };
    if (found("q")) {
        options.languageOption = value.Upper();
    }
    if (found("c")) {
        // An empty value stays empty instead of becoming the current directory through
        // absolutePath.
        options.configPath = value.empty() ? value : absolutePath(value);
    } else if (isAndroid) {
        options.configPath = "/data/data/ktclient.ini";
    }
    // The control command skips fileNameText: its bytes are kept as given and read as UTF-8 later.
    options.controlGiven = parser.Found("control", &value);
    if (options.controlGiven) {
        options.controlCommand = argumentBytes(value);
    }
    if (found("r")) {
        options.redirectFile = value.empty() ? value : absolutePath(value);
    }
    options.adminMode = parser.Found("admin");
    options.preferIPv6 = parser.Found("preferipv6");
    // Only ever turns auto-find off; without the switch the default stands.
    if (parser.Found("autofind-off")) {
        options.autoFindDefault = false;
    }
    options.daemonMode = parser.Found("daemon");
    if (found("l")) {
        // "OSEventLog" and an empty value are kept as they are; any other value is a file and is
        // made absolute, as "out.log" becomes a path under the current directory.
        options.logTarget = logTargetIsFile(value) ? absolutePath(value) : value;
    }
    options.traceMessages = parser.Found("m");
    // Each found() call above may have set problem, so success means every converted value was
    // file-name text.
    return problem.empty();
}

}  // namespace kt
