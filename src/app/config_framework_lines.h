// The lines the framework holds for the configuration file, taken out through its own writer into
// memory instead of a file, so that the store writes the file itself (config_file_image.h). Every
// character of every line comes out as it is, a NUL or a kept byte included.
//
// Threads: whoever holds the configuration's lock.
#pragma once

#include <wx/fileconf.h>

#include <string>
#include <vector>

namespace kt {

// The framework's lines for the file that takes its writes, without line ends. False when they
// could not be taken out.
bool frameworkLines(wxFileConfig& config, std::vector<std::wstring>& out);

}  // namespace kt
