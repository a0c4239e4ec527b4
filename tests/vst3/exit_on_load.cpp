// A shared library that is no plug-in and must never be loaded: its start-up code leaves a
// marker file (named by RUVI_EXIT_ON_LOAD_MARKER) and ends the process at once, as a sanitizer
// runtime loaded out of order does.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void exitOnLoad() {
    if (const char* marker = std::getenv("RUVI_EXIT_ON_LOAD_MARKER")) {
        const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (::write(fd, "loaded\n", 7) < 0) {
                ::_exit(2);
            }
            ::close(fd);
        }
    }
    ::_exit(1);
}

} // namespace

// A plain export, so the library looks like any other shared library to a symbol reader.
extern "C" __attribute__((visibility("default"))) int ruviExitOnLoadVersion() {
    return 1;
}
