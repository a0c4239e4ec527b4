/*
 * Wraps POSIX descriptors for take files: RecordingFile owns one and closes it, and the free
 * functions create, write, flush and inspect files through it, raising each failed call as a
 * std::runtime_error with its errno number. Both write functions share one loop that retries
 * interrupted and short writes.
 */
#include "media/take_file_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestravon::ruvi {

// The held descriptor is closed before the other's is taken; the self check stops a self-move from
// closing the descriptor it would then keep.
RecordingFile& RecordingFile::operator=(RecordingFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int RecordingFile::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void RecordingFile::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// errno is copied first, since building the message can run calls that change it.
void throwRecordingIoError(const std::string& text) {
    const int error = errno;
    throw std::runtime_error(text + " (system error " + std::to_string(error) + ")");
}

RecordingFile openRecordingFile(const std::string& path) {
    // O_EXCL turns an existing file at the path into a failure instead of opening and overwriting
    // it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throwRecordingIoError("Cannot open recording file");
    }
    return RecordingFile(fd);
}

namespace {

// Writes all `count` bytes through `put(piece, size, written so far)`, a write or pwrite call.
template <typename Put> void writeAll(const void* bytes, std::uint64_t count, Put put) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::uint64_t written = 0;
    while (written < count) {
        const auto piece =
            static_cast<std::size_t>(std::min(count - written, kRecordingWritePiece));
        const ssize_t done = put(p + written, piece, written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            // A call that wrote zero bytes sets no errno, so EIO is set to give the message a
            // number.
            if (done == 0) {
                errno = EIO;
            }
            throwRecordingIoError("Recording write failed");
        }
        // A short write is retried: the next call reports why the rest did not fit.
        written += static_cast<std::uint64_t>(done);
    }
}

} // namespace

void writeRecordingBytes(const RecordingFile& file, const void* bytes, std::uint64_t count) {
    writeAll(bytes, count, [&](const unsigned char* piece, std::size_t size, std::uint64_t) {
        return ::write(file.fd(), piece, size);
    });
}

void writeRecordingBytesAt(const RecordingFile& file, std::uint64_t offset, const void* bytes,
                           std::uint64_t count) {
    writeAll(bytes, count,
             [&](const unsigned char* piece, std::size_t size, std::uint64_t written) {
                 // Each piece lands at offset plus the bytes already written, so the position used
                 // by write-based appends stays where it was.
                 return ::pwrite(file.fd(), piece, size, static_cast<off_t>(offset + written));
             });
}

void flushRecordingFile(const RecordingFile& file) {
    if (::fsync(file.fd()) != 0) {
        throwRecordingIoError("Recording flush failed");
    }
}

void flushRecordingFileSystem(const RecordingFile& file) {
    // syncfs flushes every file on that file system, not only this one; the descriptor only picks
    // the file system.
    if (::syncfs(file.fd()) != 0) {
        throwRecordingIoError("Recording flush failed");
    }
}

TakeFilePlace takeFilePlace(const RecordingFile& file, const std::string& path) noexcept {
    struct stat held {};
    if (::fstat(file.fd(), &held) != 0) {
        return TakeFilePlace::AtPath; // not a question of where the file is; the next write says
    }
    // A link count of zero means no name on disk reaches the open file any more.
    if (held.st_nlink == 0) {
        return TakeFilePlace::Gone;
    }
    struct stat named {};
    // Only a missing entry or a path part that is no longer a folder counts as moved; other lookup
    // errors leave the file at its path.
    if (::stat(path.c_str(), &named) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? TakeFilePlace::Moved : TakeFilePlace::AtPath;
    }
    // A path that now names a different device or inode means this file went elsewhere and another
    // took its name.
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? TakeFilePlace::AtPath
                                                                      : TakeFilePlace::Moved;
}

void replaceTakeFileAtomically(const std::string& folder, const std::string& name,
                               const std::string& bytes) {
    const std::string target = folder + "/" + name;
    const std::string temporary = target + ".tmp";
    // A temporary left by a crash is this file's own; it would block the exclusive create.
    ::unlink(temporary.c_str());
    // Removes the temporary on any exit before the rename succeeds, leaving errno as the failing
    // call set it.
    struct RemoveUnlessRenamed {
        const std::string& path;
        bool renamed = false;
        ~RemoveUnlessRenamed() {
            if (!renamed) {
                const int saved = errno;
                ::unlink(path.c_str());
                errno = saved;
            }
        }
    } guard{temporary};
    {
        const RecordingFile file = openRecordingFile(temporary);
        writeRecordingBytes(file, bytes.data(), bytes.size());
        flushRecordingFile(file);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        throwRecordingIoError("Recording rename failed");
    }
    // After the rename the temporary name no longer exists, so the guard is disarmed before the
    // folder flush can throw.
    guard.renamed = true;
    // The folder is flushed so the rename itself, not only the file's data, survives a crash.
    const RecordingFile directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.isOpen()) {
        throwRecordingIoError("Recording flush failed");
    }
    flushRecordingFile(directory);
}

void throwIfPreparationCancelled(const std::function<bool()>& cancel) {
    // An empty function counts as not cancelled and is never called.
    if (cancel && cancel()) {
        throw std::runtime_error("Recording preparation cancelled; partial take retained");
    }
}

} // namespace kestravon::ruvi
