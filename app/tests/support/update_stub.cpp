// A stand-in for the program in the updater's tests: run, it appends its
// version and process id to the file named by UPDATE_STUB_MARKER.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
    const char* marker = std::getenv("UPDATE_STUB_MARKER");
    if (marker == nullptr) return 2;
    std::FILE* out = std::fopen(marker, "a");
    if (out == nullptr) return 3;
    std::fprintf(out, "%s %d\n", STUB_VERSION, static_cast<int>(::getpid()));
    return std::fclose(out) == 0 ? 0 : 4;
}
