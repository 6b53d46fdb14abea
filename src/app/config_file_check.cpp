/*
 * Checks the global and local configuration files line by line, parsing them as the framework
 * does, and collects a text for each line it skips or reads in a way the user may not mean.
 * FileCheck walks one file: run decodes it, names the lines that are not UTF-8, then passes each
 * line through checkLine to the group-header or entry check, carrying the current group in group_
 * from one line to the next. One ReadState is shared by both checks, global file first, so the
 * local file's entries are compared with the global file's. configEntryLocation repeats the same
 * walk for a sought key and drops the problems.
 */
#include "app/config_file_check.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "app/config_file_text.h"
#include "foundation/utf8_text.h"

namespace kt {

namespace {

using Severity = ConfigFileProblem::Severity;

// Limits that keep the reports short: the problems listed one by one per file, the characters
// quoted from a line, and the line numbers named in the encoding warning.
constexpr size_t kMostListedPerFile = 20;
constexpr size_t kLongestExcerpt = 60;
constexpr size_t kMostLineNumbers = 20;

bool isSpace(wxUniChar c) {
    const wxUint32 code = c.GetValue();
    return code == ' ' || code == '\t' || code == '\n' || code == '\v' || code == '\f' ||
           code == '\r';
}

// A piece of the file quoted in a report, kept short.
wxString excerpt(const wxString& text) {
    // A text of 100 characters is cut to its first 60 followed by "...". Shorter texts are
    // returned unchanged.
    return text.length() > kLongestExcerpt ? text.substr(0, kLongestExcerpt) + "..." : text;
}

// The framework's reading of a name: a backslash takes the next character as it is.
wxString unescapedName(const wxString& text) {
    // For "a\=b" the name is "a=b". A backslash that ends the text is dropped instead of kept.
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
    // A line end at the very end of the text adds no empty line after it: "a\nb\n" gives "a" and
    // "b", while "a\n\nb" gives "a", "" and "b". Used on wxString for parsing and on std::string
    // for the byte check, so the line numbers of both agree.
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

// The first line that set an entry, whether that line was in the local file, and whether the
// global file marked it with a leading '!'.
struct EntrySeen {
    size_t line = 0;
    bool local = false;
    bool immutable = false;
};

// What both files build together: entries and, for the local file, the groups it has headers for.
// The framework compares names without regard to case.
struct ReadState {
    // Keys are the lower-cased group and name joined by "\n". Headers are recorded only for the
    // local file, by their lower-cased group path.
    std::map<wxString, EntrySeen> entries;
    std::map<wxString, size_t> localGroupHeaders;
};

class FileCheck {
  public:
    FileCheck(const wxString& path, bool local, ReadState& state,
              std::vector<ConfigFileProblem>& out)
        : path_(path), local_(local), state_(state), out_(out) {}

    // Also notes the last line that sets `key` (its group and name in lower case, joined by a
    // line break, as ReadState keys them); 0 when none does.
    void seek(const wxString& key) { sought_ = key; }
    size_t soughtLine() const { return soughtLine_; }

    // A file that cannot be opened, or that is empty, gives no problems at all.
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
        // Only the byte-wise encodings are checked line by line. UTF-16 and UTF-32 files are
        // decoded whole and strictly, so no single line of theirs can be wrong on its own.
        const DecodedConfigFile file = decodeConfigFile(bytes.data(), bytes.size());
        if (file.encoding == ConfigFileEncoding::Lines ||
            file.encoding == ConfigFileEncoding::Utf8Marked) {
            checkEncoding(bytes.substr(configFileMark(file.encoding).size()));
        }
        const wxString text(file.text.data(), file.text.size());
        size_t number = 0;
        for (const wxString& line : splitLines(text)) {
            checkLine(line, ++number);
        }
        // This count text comes after the listed ones and does not itself count toward the limit.
        if (unlisted_ > 0) {
            out_.push_back({Severity::Warning,
                            wxString::Format("Configuration file %s: %zu more problems not listed",
                                             path_, unlisted_)});
        }
    }

  private:
    void add(Severity severity, const wxString& text, bool shownToUser = false) {
        // Once 20 problems have been listed, later problems of the same file are only counted.
        if (listed_ == kMostListedPerFile) {
            ++unlisted_;
            return;
        }
        ++listed_;
        out_.push_back({severity, text, shownToUser});
    }
    void report(Severity severity, size_t line, const wxString& what) {
        add(severity, wxString::Format("Configuration file %s, line %zu: %s", path_, line, what));
    }

    // Lines that are not UTF-8 are read as ISO-8859-1 and keep their bytes (config_file_text.h):
    // one text names them all, and the person who started the client sees it too.
    // `content`: the file's bytes after a UTF-8 byte-order mark.
    void checkEncoding(const std::string& content) {
        // Checking the whole content first skips the line split in the usual case, where every
        // line is valid.
        if (isStrictUtf8(content.data(), content.size())) {
            return;
        }
        std::vector<size_t> numbers;
        // Lines are split at the same line ends as the decoded text, so the numbers here match the
        // ones checkLine reports.
        const std::vector<std::string> lines = splitLines(content);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!isStrictUtf8(lines[i].data(), lines[i].size())) {
                numbers.push_back(i + 1);
            }
        }
        if (numbers.empty()) {
            return;
        }
        const bool one = numbers.size() == 1;
        add(Severity::Warning,
            wxString::Format("Configuration file %s, %s %s: bytes that are not UTF-8; %s read as "
                             "ISO-8859-1 and written back as %s",
                             path_, one ? "line" : "lines", lineList(numbers),
                             one ? "the line is" : "these lines are", one ? "it is" : "they are"),
            true);
    }

    // "3", "3 and 7", "3, 7 and 9"; past kMostLineNumbers, "... and N more".
    static wxString lineList(const std::vector<size_t>& numbers) {
        // For {3, 7, 9}: at i = 1, i + 1 is 2, not 3, so ", " is used; at i = 2 every number is
        // shown, so " and " is used, giving "3, 7 and 9". With 25 numbers, the first 20 are all
        // joined by ", " and " and 5 more" follows.
        const size_t shown = std::min(numbers.size(), kMostLineNumbers);
        wxString text;
        for (size_t i = 0; i < shown; ++i) {
            if (i > 0) {
                text += i + 1 == shown && shown == numbers.size() ? " and " : ", ";
            }
            text += wxString::Format("%zu", numbers[i]);
        }
        if (shown < numbers.size()) {
            text += wxString::Format(" and %zu more", numbers.size() - shown);
        }
        return text;
    }

    void checkLine(const wxString& line, size_t number) {
        size_t i = 0;
        while (i < line.length() && isSpace(line[i])) {
            ++i;
        }
        // A line that is blank or holds only whitespace is skipped, and so is one whose first
        // non-space character is ';' or '#'.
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
        // at yields 0 past the end of the line, so the scan below stops there without reading out
        // of range.
        const auto at = [&line](size_t i) -> wxUint32 {
            return i < line.length() ? line[i].GetValue() : 0;
        };
        size_t end = start;
        for (;;) {
            ++end;
            if (at(end) == ']') {
                break;
            }
            // Skipping the escaped character keeps "[a\]b]" from closing at its first ']'.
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
        // The group is kept as the path the framework resolves, so "[a/./b]" and "[a//b]" both
        // count as group a/b in later checks.
        group_ = groupPath(unescapedName(line.substr(start + 1, end - start - 1)), number);
        if (local_) {
            // Headers are compared without case, so "[Net]" after "[net]" is reported. The top
            // group, written "[]" or "[/]", may appear any number of times without a warning.
            const auto known = state_.localGroupHeaders.emplace(group_.Lower(), number);
            if (!known.second && !group_.empty()) {
                report(Severity::Warning, number,
                       wxString::Format("the group [%s] appears again (first at line %zu); its "
                                        "entries are read as part of the first",
                                        excerpt(group_), known.first->second));
            }
        }
        // Spaces or tabs after the ']' are allowed, and so is a comment starting with '#' or ';'.
        // Only the first other character is reported.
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
        // The loop runs while begin is at most the length, so the part after the last '/' is
        // handled, even when that part is empty.
        while (begin <= name.length()) {
            size_t slash = name.find('/', begin);
            if (slash == wxString::npos) {
                slash = name.length();
            }
            const wxString part = name.substr(begin, slash - begin);
            // For "a/../../b": "a" is pushed, the first ".." pops it, the second finds no parts
            // and sets extra, and "b" is pushed. The result is "b", with a warning.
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
        // A backslash skips the next character, so "a\=b=1" has its '=' after the 'b'. A backslash
        // that ends the line leaves end at the length of the line, which is then reported as a
        // line with no '='.
        while (end < line.length() && line[end] != '=') {
            if (line[end] == '\\' && ++end == line.length()) {
                break;
            }
            ++end;
        }
        wxString raw = line.substr(start, end - start);
        // Only trailing whitespace is trimmed here, because leading whitespace was already skipped
        // by checkLine.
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
        // The key is built the same way as the sought key that configEntryLocation passes in.
        const wxString key = group_.Lower() + "\n" + name.Lower();
        if (!sought_.empty() && key == sought_) {
            soughtLine_ = number;
        }
        const auto found = state_.entries.find(key);
        if (found == state_.entries.end()) {
            // The leading '!' is dropped from the stored key, so a local entry with the same name
            // finds it, with immutable set.
            const bool immutable = name[0] == '!';
            const wxString stored = immutable ? name.substr(1) : name;
            state_.entries[group_.Lower() + "\n" + stored.Lower()] = {number, local_, immutable};
            return;
        }
        EntrySeen& seen = found->second;
        const wxString where = group_.empty() ? wxString("at the top") : "in [" + group_ + "]";
        // A local value for an entry that the global file fixed is ignored, and so is any second
        // setting of it.
        if (local_ && seen.immutable) {
            report(Severity::Warning, number,
                   wxString::Format("\"%s\" %s is fixed by the global file; this value is ignored",
                                    excerpt(name), where));
            return;
        }
        // A name set twice in the same file is reported. A local value that overrides a global one
        // is expected, so it is not reported.
        if (!local_ || seen.local) {
            report(Severity::Warning, number,
                   wxString::Format("\"%s\" %s is set again (first at line %zu); the last value "
                                    "counts",
                                    excerpt(name), where, seen.line));
        }
        // From here on, a second local setting of this name is compared with this line and not
        // with the global file's line.
        if (local_ && !seen.local) {
            seen = {number, true, false};  // the local file's own first setting of it
        }
    }

    const wxString path_;
    const bool local_;
    ReadState& state_;
    std::vector<ConfigFileProblem>& out_;
    // Set by each header that parses; a header that does not parse leaves the previous group in
    // place.
    wxString group_;  // the current group, without its leading "/"; empty at the top
    size_t listed_ = 0;
    size_t unlisted_ = 0;
    wxString sought_;
    size_t soughtLine_ = 0;
};

}  // namespace

bool configEntryLocation(const wxString& globalFile, const wxString& localFile, const wxString& key,
                         ConfigEntryLocation& out) {
    // For "/General/AutoFind" the slash is at 8, the group is "/General" and the name is
    // "AutoFind", so sought is "general\nautofind". For "/AutoFind" the group is empty and sought
    // is "\nautofind".
    const size_t slash = key.find_last_of('/');
    const wxString group = key.substr(0, slash == wxString::npos ? 0 : slash);
    const wxString name = slash == wxString::npos ? key : key.substr(slash + 1);
    const wxString sought = group.AfterFirst('/').Lower() + "\n" + name.Lower();
    // The local file's value counts over the global file's.
    for (const auto& [file, local] :
         {std::make_pair(localFile, true), std::make_pair(globalFile, false)}) {
        if (file.empty()) {
            continue;
        }
        // Each file gets a fresh state of its own, because only the file's own last setting
        // matters here and the reports are thrown away.
        ReadState state;
        std::vector<ConfigFileProblem> ignored;
        FileCheck check(file, local, state, ignored);
        check.seek(sought);
        check.run();
        if (check.soughtLine() != 0) {
            out.file = file;
            out.line = check.soughtLine();
            return true;
        }
    }
    return false;
}

std::vector<ConfigFileProblem> configFileProblems(const wxString& globalFile,
                                                  const wxString& localFile) {
    std::vector<ConfigFileProblem> problems;
    // The global file is read first into the shared state, so the local file's check sees which
    // entries the global file has already set or fixed.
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
