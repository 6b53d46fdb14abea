#include "app/config_file_text.h"

#include <cwchar>

#include "foundation/utf8_text.h"

namespace kt {

namespace {

bool isEncodable(wchar_t c) {
    const auto code = static_cast<wxUint32>(c);
    return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

}  // namespace

size_t ConfigFileConv::ToWChar(wchar_t* dst, size_t dstLen, const char* src, size_t srcLen) const {
    const size_t length = read_.ToWChar(dst, dstLen, src, srcLen);
    if (dst != nullptr && length != wxCONV_FAILED) {
        for (size_t i = 0; i < length; ++i) {
            if (!isEncodable(dst[i])) {
                dst[i] = kReplacementCharacter;
            }
        }
    }
    return length;
}

size_t ConfigFileConv::FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                                 size_t srcLen) const {
    const size_t length = srcLen == wxNO_LEN ? std::wcslen(src) : srcLen;
    for (size_t i = 0; i < length; ++i) {
        if (!isEncodable(src[i])) {
            return wxCONV_FAILED;
        }
    }
    return wxConvUTF8.FromWChar(dst, dstLen, src, srcLen);
}

}  // namespace kt
