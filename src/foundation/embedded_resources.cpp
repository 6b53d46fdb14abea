#include "foundation/embedded_resources.h"

#include <cstddef>

namespace kt {

// Generated at build time from the files under foundation/resources (cmake/EmbedResource.cmake).
namespace embedded {
extern const unsigned char language_txt[];
extern const std::size_t language_txt_size;
}  // namespace embedded

namespace {

struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    const std::size_t* size;
};

// Address constants only, so the table is ready before any static initialiser runs.
constexpr EmbeddedFile kFiles[] = {
    {"language.txt", embedded::language_txt, &embedded::language_txt_size},
};

}  // namespace

wxString getEmbeddedResource(const wxString& name) {
    for (const EmbeddedFile& file : kFiles) {
        if (name == wxString::FromAscii(file.name)) {
            return wxString::FromUTF8(reinterpret_cast<const char*>(file.data), *file.size);
        }
    }
    return wxString();
}

}  // namespace kt
