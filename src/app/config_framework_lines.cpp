/*
 * Takes out the lines wxFileConfig holds by having it save into a memory stream through
 * LineTransport, then decoding what that transport wrote. LineTransport turns each character into
 * eight hex digits and keeps the line's "\n", so no character of a line can become a line end or a
 * NUL byte in the stream. frameworkLines then splits the stream at "\n", and parseLine turns each
 * group of eight digits back into one character. The transport only writes; reading through it
 * always fails.
 */
#include "app/config_framework_lines.h"

#include <wx/mstream.h>
#include <wx/strconv.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace kt {

namespace {

// Eight hex digits hold any 32-bit wchar_t value, e.g. U+00E9 goes out as "000000e9".
constexpr size_t kDigits = 8;

// The framework's writer hands over each line with its line end ("\n") and keeps only what comes
// before the first NUL byte of what it gets back: each character goes out as eight hex digits,
// the line end as itself.
class LineTransport : public wxMBConv {
  public:
    size_t ToWChar(wchar_t*, size_t, const char*, size_t) const override { return wxCONV_FAILED; }
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                     size_t srcLen = wxNO_LEN) const override {
        // wxNO_LEN means `src` ends at its first NUL.
        size_t length = srcLen == wxNO_LEN ? std::wcslen(src) : srcLen;
        const bool lineEnd = length > 0 && src[length - 1] == L'\n';
        if (lineEnd) {
            --length;
        }
        // E.g. "ab\n" is two characters and a line end: 2 * 8 + 1 = 17 bytes.
        const size_t size = length * kDigits + (lineEnd ? 1 : 0);
        // A null `dst` is the framework asking for the size first.
        if (dst == nullptr) {
            return size;
        }
        if (size > dstLen) {
            return wxCONV_FAILED;
        }
        // One byte more for the NUL snprintf adds; only the eight digits are copied, so no NUL
        // reaches `dst`.
        char digits[kDigits + 1];
        for (size_t i = 0; i < length; ++i) {
            std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(src[i]));
            std::memcpy(dst + i * kDigits, digits, kDigits);
        }
        if (lineEnd) {
            dst[size - 1] = '\n';
        }
        return size;
    }
    size_t GetMBNulLen() const override { return 1; }
    wxMBConv* Clone() const override { return new LineTransport; }
};

bool parseLine(const char* data, size_t size, std::wstring& out) {
    // A length that is not a multiple of eight cannot have come from LineTransport.
    if (size % kDigits != 0) {
        return false;
    }
    out.reserve(size / kDigits);
    // Zeroed once, so the ninth byte stays the NUL that strtoul stops at.
    char digits[kDigits + 1] = {};
    for (size_t i = 0; i < size; i += kDigits) {
        std::memcpy(digits, data + i, kDigits);
        char* end = nullptr;
        const unsigned long code = std::strtoul(digits, &end, 16);
        // All eight bytes must be taken as digits; a byte that is not hex stops strtoul early and
        // rejects the line.
        if (end != digits + kDigits) {
            return false;
        }
        out.push_back(static_cast<wchar_t>(code));
    }
    return true;
}

}  // namespace

// On a failed parse, `out` keeps the lines parsed before it.
bool frameworkLines(wxFileConfig& config, std::vector<std::wstring>& out) {
    wxMemoryOutputStream stream;
    if (!config.Save(stream, LineTransport())) {
        return false;
    }
    const size_t size = stream.GetSize();
    std::string bytes(size, '\0');
    if (size > 0 && stream.CopyTo(&bytes[0], size) != size) {
        return false;
    }
    out.clear();
    size_t begin = 0;
    while (begin < bytes.size()) {
        const size_t end = bytes.find('\n', begin);
        if (end == std::string::npos) {
            return false;  // every line comes with its line end
        }
        std::wstring line;
        if (!parseLine(bytes.data() + begin, end - begin, line)) {
            return false;
        }
        out.push_back(std::move(line));
        begin = end + 1;
    }
    return true;
}

}  // namespace kt
