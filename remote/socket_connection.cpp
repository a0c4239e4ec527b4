/*
 * Backs Connection with a nonblocking POSIX socket and supplies small descriptor helpers. receive
 * and send map errno to wouldBlock or failed. waitSocket polls in slices of at most 20 ms until
 * the deadline, checking the abort flag between slices. sendParts writes the head and body with a
 * single sendmsg.
 */
#include "remote/socket_connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace kestravon::ruvi {

bool waitSocket(int socket, bool forWrite, SteadyClock::time_point deadline,
                const std::atomic<bool>* abortFlag) {
    using namespace std::chrono;
    while (abortFlag == nullptr || abortFlag->load()) {
        const auto left = duration_cast<microseconds>(deadline - SteadyClock::now()).count();
        if (left < 1) {
            return false;
        }
        // Rounds the remaining time up to whole milliseconds and clamps it to 1 to 20 ms. For
        // example, 1500 µs gives a 2 ms poll and 45000 µs gives 20 ms, so the abort flag is
        // rechecked at least every 20 ms.
        const int sliceMs = static_cast<int>(std::clamp<long long>((left + 999) / 1000, 1, 20));
        pollfd entry{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int r = ::poll(&entry, 1, sliceMs);
        if (r > 0) {
            // A hang-up or error also counts as ready: the following call reports it.
            return true;
        }
        // EINTR only retries the loop; any other poll error ends the wait as a failure.
        if (r < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

bool SocketConnection::wait(bool forWrite, SteadyClock::time_point deadline,
                            const std::atomic<bool>* abortFlag) {
    return waitSocket(socket_, forWrite, deadline, abortFlag);
}

long SocketConnection::receive(char* data, std::size_t size) {
    const ssize_t n = ::recv(socket_, data, size, 0);
    if (n >= 0) {
        return static_cast<long>(n);
    }
    // EINTR counts as wouldBlock, so callers wait and try again instead of dropping the
    // connection.
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? wouldBlock : failed;
}

namespace {

long sendResult(ssize_t n) {
    if (n > 0) {
        return static_cast<long>(n);
    }
    // A send that reports 0 bytes maps to failed, never to 0, as the send contract allows only a
    // positive count, wouldBlock or failed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return Connection::wouldBlock;
    }
    return Connection::failed;
}

} // namespace

long SocketConnection::send(const char* data, std::size_t size) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return sendResult(::send(socket_, data, size, MSG_NOSIGNAL));
}

long SocketConnection::sendParts(std::string_view head, std::string_view body) {
    // One sendmsg: with TCP_NODELAY, a header sent on its own would leave as its own segment.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // A partial write can end inside the head; the caller gets the total count across both parts,
    // as the base contract requires.
    return sendResult(::sendmsg(socket_, &message, MSG_NOSIGNAL));
}

namespace {

std::string addressText(int socket, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int r = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    // An error, or an address that is not IPv4, yields an empty string.
    if (r != 0 || address.sin_family != AF_INET) {
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

} // namespace

std::string localAddress(int socket) {
    return addressText(socket, false);
}
std::string peerAddress(int socket) {
    return addressText(socket, true);
}

void setNonBlocking(int socket, bool enabled) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    // If F_GETFL fails, the socket's flags are left as they are.
    if (flags >= 0) {
        ::fcntl(socket, F_SETFL, enabled ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
    }
}

bool setNoDelay(int socket) noexcept {
    const int one = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// Unlike close, shutdown wakes the threads blocked on the socket while keeping the descriptor
// number allocated, so it cannot be reused under them.
void shutdownSocket(int socket) noexcept {
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

void closeSocket(int socket) noexcept {
    if (socket >= 0) {
        ::close(socket);
    }
}

} // namespace kestravon::ruvi
