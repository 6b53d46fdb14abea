#include "app/config_file_check.h"

#include <wx/convauto.h>
#include <wx/fontmap.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "app/config_file_text.h"
#include "foundation/utf8_text.h"

namespace kt {

namespace {

using Severity = ConfigFileProblem::Severity;

constexpr size_t kMostListedPerFile = 20;
constexpr size_t kLongestExcerpt = 60;

bool isSpace(wxUniChar c) {
    const wxUint32 code = c.GetValue();
    return code == ' ' || code == '\t' || code == '\n' || code == '\v' || code == '\f' ||
           code == '\r';
}

// A piece of the file quoted in a report, kept short.
wxString excerpt(const wxString& text) {
    return text.length() > kLongestExcerpt ? text.substr(0, kLongestExcerpt) + "..." : text;
}

// The framework's reading of a name: a backslash takes the next character as it is.
wxString unescapedName(const wxString& text) {
    wxString name;
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] == '\\' && ++i == text.length()) {
            break;
        }
        name += text[i];
    }
    return name;
}

// Lines as the framework splits them: at "\r\n", "\n" or "\r"; a last line needs no line end.
template <class Text>
std::vector<Text> splitLines(const Text& text) {
    std::vector<Text> lines;
    size_t begin = 0;
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(begin, i - begin));
            if (text[i] == '\r' && i + 1 < text.length() && text[i + 1] == '\n') {
                ++i;
            }
            begin = i + 1;
        }
    }
    if (begin < text.length()) {
        lines.push_back(text.substr(begin));
    }
    return lines;
}

struct EntrySeen {
    size_t line = 0;
    bool local = false;
    bool immutable = false;
};

// What both files build together: entries and, for the local file, the groups it has headers for.
// The framework compares names without regard to case.
struct ReadState {
    std::map<wxString, EntrySeen> entries;
    std::map<wxString, size_t> localGroupHeaders;
};

class FileCheck {
  public:
    FileCheck(const wxString& path, bool local, ReadState& state,
              std::vector<ConfigFileProblem>& out)
        : path_(path), local_(local), state_(state), out_(out) {}

    void run() {
        std::ifstream in(std::string(path_.fn_str()), std::ios::binary);
        if (!in) {
            return;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (bytes.empty()) {
            return;
        }
        const wxString text(bytes.data(), ConfigFileConv(), bytes.size());
        if (text.empty()) {
            add(Severity::Error,
                wxString::Format("Configuration file %s cannot be read as text; it "
                                 "is taken as empty",
                                 path_));
            return;
        }
        checkEncoding(bytes);
        size_t number = 0;
        for (const wxString& line : splitLines(text)) {
            checkLine(line, ++number);
        }
        if (unlisted_ > 0) {
            out_.push_back({Severity::Warning,
                            wxString::Format("Configuration file %s: %zu more problems not listed",
                                             path_, unlisted_)});
        }
    }

  private:
    void add(Severity severity, const wxString& text) {
        if (listed_ == kMostListedPerFile) {
            ++unlisted_;
            return;
        }
        ++listed_;
        out_.push_back({severity, text});
    }
    void report(Severity severity, size_t line, const wxString& what) {
        add(severity, wxString::Format("Configuration file %s, line %zu: %s", path_, line, what));
    }

    // Bytes that are not UTF-8: the framework reads the whole file in its fallback encoding,
    // unless its lenient UTF-8 reading takes them (then they read as U+FFFD, see
    // config_file_text.h).
    void checkEncoding(const std::string& bytes) {
        size_t skip = 0;
        const wxBOM bom = wxConvAuto::DetectBOM(bytes.data(), bytes.size());
        if (bom == wxBOM_UTF8) {
            wxConvAuto::GetBOMChars(bom, &skip);
        } else if (bom != wxBOM_None) {
            return;  // UTF-16 or UTF-32, marked as such
        }
        const std::string content = bytes.substr(skip);
        if (isStrictUtf8(content.data(), content.size())) {
            return;
        }
        const std::vector<std::string> lines = splitLines(content);
        const bool readAsUtf8 =
            wxConvUTF8.ToWChar(nullptr, 0, content.data(), content.size()) != wxCONV_FAILED;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (isStrictUtf8(lines[i].data(), lines[i].size())) {
                continue;
            }
            if (!readAsUtf8) {
                report(Severity::Warning, i + 1,
                       wxString::Format("bytes that are not UTF-8; the whole file is read as %s",
                                        fallbackName()));
                return;
            }
            report(Severity::Warning, i + 1,
                   "bytes that are not UTF-8; each such sequence reads as U+FFFD");
        }
    }

    static wxString fallbackName() {
        const wxFontEncoding fallback = wxConvAuto::GetFallbackEncoding();
        if (fallback == wxFONTENCODING_DEFAULT || fallback == wxFONTENCODING_MAX) {
            return "ISO-8859-1";
        }
        return wxFontMapperBase::GetEncodingName(fallback);
    }

    void checkLine(const wxString& line, size_t number) {
        size_t i = 0;
        while (i < line.length() && isSpace(line[i])) {
            ++i;
        }
        if (i == line.length() || line[i] == ';' || line[i] == '#') {
            return;
        }
        if (line[i] == '[') {
            checkGroupHeader(line, i, number);
        } else {
            checkEntry(line, i, number);
        }
    }

    void checkGroupHeader(const wxString& line, size_t start, size_t number) {
        const auto at = [&line](size_t i) -> wxUint32 {
            return i < line.length() ? line[i].GetValue() : 0;
        };
        size_t end = start;
        for (;;) {
            ++end;
            if (at(end) == ']') {
                break;
            }
            if (at(end) == '\\') {
                ++end;  // an escaped character, "]" included
            }
            if (at(end) == 0) {
                break;
            }
        }
        if (at(end) != ']') {
            report(Severity::Error, number,
                   wxString::Format("the group header \"%s\" has no closing ']'; the line is "
                                    "ignored, so the entries after it stay in the group before it",
                                    excerpt(line.substr(start))));
            return;
        }
        group_ = groupPath(unescapedName(line.substr(start + 1, end - start - 1)), number);
        if (local_) {
            const auto known = state_.localGroupHeaders.emplace(group_.Lower(), number);
            if (!known.second && !group_.empty()) {
                report(Severity::Warning, number,
                       wxString::Format("the group [%s] appears again (first at line %zu); its "
                                        "entries are read as part of the first",
                                        excerpt(group_), known.first->second));
            }
        }
        for (size_t i = end + 1; i < line.length(); ++i) {
            if (line[i] == '#' || line[i] == ';') {
                break;
            }
            if (line[i] != ' ' && line[i] != '\t') {
                report(Severity::Warning, number,
                       wxString::Format("\"%s\" after the group header is ignored",
                                        excerpt(line.substr(i))));
                break;
            }
        }
    }

    // The group a header names, as the framework resolves it: "." and empty parts are skipped,
    // ".." goes up; the framework ignores a ".." at the top.
    wxString groupPath(const wxString& name, size_t number) {
        std::vector<wxString> parts;
        bool extra = false;
        size_t begin = 0;
        while (begin <= name.length()) {
            size_t slash = name.find('/', begin);
            if (slash == wxString::npos) {
                slash = name.length();
            }
            const wxString part = name.substr(begin, slash - begin);
            if (part == "..") {
                if (parts.empty()) {
                    extra = true;
                } else {
                    parts.pop_back();
                }
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            begin = slash + 1;
        }
        wxString path;
        for (const wxString& part : parts) {
            path += (path.empty() ? "" : "/") + part;
        }
        if (extra) {
            report(Severity::Warning, number,
                   wxString::Format("the group [%s] climbs above the top with \"..\"; it is read "
                                    "as [%s]",
                                    excerpt(name), excerpt(path)));
        }
        return path;
    }

    void checkEntry(const wxString& line, size_t start, size_t number) {
        size_t end = start;
        while (end < line.length() && line[end] != '=') {
            if (line[end] == '\\' && ++end == line.length()) {
                break;
            }
            ++end;
        }
        wxString raw = line.substr(start, end - start);
        raw.Trim(true);
        const wxString name = unescapedName(raw);
        if (end >= line.length()) {
            report(Severity::Error, number,
                   wxString::Format("\"%s\" has no '=' (an entry is NAME=VALUE); the line is "
                                    "ignored",
                                    excerpt(line.substr(start))));
            return;
        }
        if (name.empty()) {
            report(Severity::Error, number,
                   "an entry has no name before its '='; the line is ignored");
            return;
        }
        const wxString key = group_.Lower() + "\n" + name.Lower();
        const auto found = state_.entries.find(key);
        if (found == state_.entries.end()) {
            const bool immutable = name[0] == '!';
            const wxString stored = immutable ? name.substr(1) : name;
            state_.entries[group_.Lower() + "\n" + stored.Lower()] = {number, local_, immutable};
            return;
        }
        EntrySeen& seen = found->second;
        const wxString where = group_.empty() ? wxString("at the top") : "in [" + group_ + "]";
        if (local_ && seen.immutable) {
            report(Severity::Warning, number,
                   wxString::Format("\"%s\" %s is fixed by the global file; this value is ignored",
                                    excerpt(name), where));
            return;
        }
        if (!local_ || seen.local) {
            report(Severity::Warning, number,
                   wxString::Format("\"%s\" %s is set again (first at line %zu); the last value "
                                    "counts",
                                    excerpt(name), where, seen.line));
        }
        if (local_ && !seen.local) {
            seen = {number, true, false};  // the local file's own first setting of it
        }
    }

    const wxString path_;
    const bool local_;
    ReadState& state_;
    std::vector<ConfigFileProblem>& out_;
    wxString group_;  // the current group, without its leading "/"; empty at the top
    size_t listed_ = 0;
    size_t unlisted_ = 0;
};

}  // namespace

std::vector<ConfigFileProblem> configFileProblems(const wxString& globalFile,
                                                  const wxString& localFile) {
    std::vector<ConfigFileProblem> problems;
    ReadState state;
    if (!globalFile.empty()) {
        FileCheck(globalFile, false, state, problems).run();
    }
    if (!localFile.empty()) {
        FileCheck(localFile, true, state, problems).run();
    }
    return problems;
}

}  // namespace kt
