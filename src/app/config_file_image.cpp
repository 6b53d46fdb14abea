/*
 * Splits a configuration file's decoded text into lines that keep their own line ends, and
 * rebuilds bytes from a new list of lines. of decodes through decodeConfigFile and keeps the
 * original bytes. rewrite pairs the new lines with the old through matchLines to choose each
 * line's end, then encodes the mark, the texts and the ends in the old encoding.
 */
#include "app/config_file_image.h"

#include <utility>

#include "app/line_matching.h"

namespace kt {

namespace {

const char* encodingName(ConfigFileEncoding encoding) {
    switch (encoding) {
        case ConfigFileEncoding::Utf16LE:
            return "UTF-16LE";
        case ConfigFileEncoding::Utf16BE:
            return "UTF-16BE";
        case ConfigFileEncoding::Utf32LE:
            return "UTF-32LE";
        case ConfigFileEncoding::Utf32BE:
            return "UTF-32BE";
        default:
            return "UTF-8";
    }
}

}  // namespace

ConfigFileImage ConfigFileImage::of(const std::string& bytes) {
    ConfigFileImage image;
    DecodedConfigFile file = decodeConfigFile(bytes.data(), bytes.size());
    image.encoding_ = file.encoding;
    image.bytes_ = bytes;
    const std::wstring& text = file.text;
    size_t begin = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\n' && text[i] != L'\r') {
            continue;
        }
        // "\r\n" is kept as one two-character end, and i steps over its '\n' so it does not also
        // end an empty line.
        const size_t endSize =
            text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n' ? 2 : 1;
        image.lines_.push_back({text.substr(begin, i - begin), text.substr(i, endSize)});
        i += endSize - 1;
        begin = i + 1;
    }
    // Text after the last line end becomes a line with an empty end. Text that ends in a line end
    // adds no empty line.
    if (begin < text.size()) {
        image.lines_.push_back({text.substr(begin), std::wstring()});
    }
    return image;
}

std::vector<std::wstring> ConfigFileImage::lineTexts() const {
    std::vector<std::wstring> texts;
    texts.reserve(lines_.size());
    for (const Line& line : lines_) {
        texts.push_back(line.text);
    }
    return texts;
}

std::wstring ConfigFileImage::usualEnd() const {
    for (const Line& line : lines_) {
        if (!line.end.empty()) {
            return line.end;
        }
    }
    // Used only when no line has an end, that is an empty file or a file that is a single line
    // with no end.
    return L"\n";
}

bool ConfigFileImage::rewrite(const std::vector<std::wstring>& lines, ConfigFileImage& out,
                              std::string& problem) const {
    // Each new line takes the end of the line it stands for: itself where it stayed, else the
    // line at its place among those that changed between two that stayed.
    std::vector<const Line*> from(lines.size(), nullptr);
    auto matches = matchLines(lineTexts(), lines);
    // The sentinel pair sits just past both lists, so the loop also fills the gap after the last
    // matched line.
    matches.emplace_back(lines_.size(), lines.size());
    size_t oldNext = 0;
    size_t newNext = 0;
    for (const auto& [oldAt, newAt] : matches) {
        // Lines that changed between two lines that stayed are paired by position. For old A B C
        // and new A X C, matched at (0,0) and (2,2), X at 1 takes B's end. New lines beyond the
        // old gap get no old line and keep nullptr.
        for (size_t t = 0; newNext + t < newAt && oldNext + t < oldAt; ++t) {
            from[newNext + t] = &lines_[oldNext + t];
        }
        if (newAt < lines.size()) {
            from[newAt] = &lines_[oldAt];
        }
        oldNext = oldAt + 1;
        newNext = newAt + 1;
    }

    ConfigFileImage image;
    image.encoding_ = encoding_;
    const std::wstring usual = usualEnd();
    image.lines_.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // An old line with an empty end was the old last line. Reusing its end would leave a new
        // line joined to the next one, so the usual end is taken instead.
        const bool known = from[i] != nullptr && !from[i]->end.empty();
        image.lines_.push_back({lines[i], known ? from[i]->end : usual});
    }
    const bool endedWithoutLineEnd = !lines_.empty() && lines_.back().end.empty();
    // A file that had no final line end gets none back, whichever line ends up last.
    if (endedWithoutLineEnd && !image.lines_.empty()) {
        image.lines_.back().end.clear();
    }

    image.bytes_ = configFileMark(encoding_);
    for (size_t i = 0; i < image.lines_.size(); ++i) {
        const Line& line = image.lines_[i];
        if (!appendConfigFileText(line.text.data(), line.text.size(), encoding_, image.bytes_) ||
            !appendConfigFileText(line.end.data(), line.end.size(), encoding_, image.bytes_)) {
            // The number given is counted from 1 among the new lines.
            problem = "line " + std::to_string(i + 1) + " holds a character that " +
                      encodingName(encoding_) + " cannot write";
            return false;
        }
    }
    out = std::move(image);
    return true;
}

}  // namespace kt
