// A small stand-in for libFuzzer where the compiler has none: runs the seeds, then random and
// mutated inputs through LLVMFuzzerTestOneInput until the time is up. Accepts the libFuzzer
// options it needs (-max_total_time=N, -seed=N) and seed folders; ignores other options.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads each entry of the folder whose name does not start with a dot as one seed, whole and in
// binary. A folder that cannot be opened gives no seeds rather than an error.
std::vector<std::string> readSeeds(const char* folder) {
    std::vector<std::string> seeds;
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) {
        return seeds;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(std::string(folder) + "/" + entry->d_name, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::closedir(dir);
    return seeds;
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// One of a few mutations that matter for frames: bit flips, byte changes, little-endian size
// fields overwritten with edge values, cuts, duplications and splices.
std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937& random) {
    // Each value is written into the input as four bytes, least significant first, over whatever
    // bytes were at the chosen place.
    static const uint32_t kEdges[] = {0,        1,        7,          8,          32,
                                      33,       34,       384,        385,        65535,
                                      52428800, 52428801, 0x7fffffff, 0x80000000, 0xffffffff};
    // One to four mutations are stacked on the same copy, so a cut can follow a size overwrite and
    // so on.
    const int rounds = 1 + static_cast<int>(random() % 4);
    for (int r = 0; r < rounds; ++r) {
        // On an empty string `at` is 0, which keeps the cut and the duplication valid: resize(0)
        // and insert(0, "") do nothing harmful.
        const size_t at = s.empty() ? 0 : random() % s.size();
        switch (random() % 6) {
            case 0:
                if (!s.empty()) {
                    s[at] = static_cast<char>(s[at] ^ (1 << (random() % 8)));
                }
                break;
            case 1:
                if (!s.empty()) {
                    s[at] = static_cast<char>(random());
                }
                break;
            case 2: {
                const uint32_t v = kEdges[random() % (sizeof kEdges / sizeof kEdges[0])];
                if (s.size() >= 4) {
                    // `p` ranges over 0 to size-4, so the four bytes p..p+3 always fit. For
                    // example, size 5 gives p in {0, 1}.
                    const size_t p = random() % (s.size() - 3);
                    for (int i = 0; i < 4; ++i) {
                        s[p + i] = static_cast<char>(v >> (8 * i));
                    }
                }
                break;
            }
            case 3:
                s.resize(at);
                break;
            case 4:
                // substr stops at the end of the string, so near the end fewer than the drawn
                // count of bytes are copied.
                s.insert(at, s.substr(at, random() % 64));
                break;
            default:
                // Relies on `seeds` never being empty, which main guarantees by adding a one-byte
                // seed when no folder gave any.
                s += seeds[random() % seeds.size()];
                break;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    // The seed is printed at start, so a run can be repeated exactly by passing it back as
    // -seed=N.
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::vector<std::string> seeds;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-max_total_time=", 16) == 0) {
            seconds = std::atof(argv[i] + 16);
        } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
            seed = static_cast<unsigned>(std::strtoul(argv[i] + 6, nullptr, 10));
        } else if (argv[i][0] != '-') {
            for (auto& s : readSeeds(argv[i])) {
                seeds.push_back(std::move(s));
            }
        }
    }
    if (seeds.empty()) {
        // A single zero byte: its first byte selects the plain transport and chunk table entry 0
        // in the target, with no stream after it.
        seeds.emplace_back(1, '\0');
    }
    std::printf("frame_fuzz (standalone): %zu seeds, %.0f s, -seed=%u\n", seeds.size(), seconds,
                seed);
    std::mt19937 random(seed);
    for (const auto& s : seeds) {
        run(s);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        // One run in eight feeds 0 to 255 purely random bytes, unrelated to any seed.
        if (random() % 8 == 0) {
            std::string noise(random() % 256, '\0');
            for (auto& c : noise) {
                c = static_cast<char>(random());
            }
            run(noise);
        } else {
            run(mutate(seeds[random() % seeds.size()], seeds, random));
        }
        ++runs;
    }
    // Reaching here means no run trapped or crashed, since either ends the process before this
    // line.
    std::printf("frame_fuzz (standalone): %lu runs, no failure\n", runs);
    return 0;
}
