/*
 * Serves queued strings one chunk per receive and appends sends to an output string until the send
 * room runs out, so wire code runs without a socket. wait never sleeps: it reports ready unless
 * the abort flag reads false.
 */
#include "remote/memory_connection.h"

#include <algorithm>
#include <cstring>

namespace kestravon::ruvi {

bool MemoryConnection::wait(bool, SteadyClock::time_point, const std::atomic<bool>* abortFlag) {
    return abortFlag == nullptr || abortFlag->load();
}

long MemoryConnection::receive(char* data, std::size_t size) {
    if (input_.empty()) {
        return 0;
    }
    std::string& front = input_.front();
    const std::size_t n = std::min(size, front.size());
    std::memcpy(data, front.data(), n);
    front.erase(0, n);
    if (front.empty()) {
        input_.pop_front();
    }
    // A zero-byte read, from size 0 or from an empty pushed chunk, reports wouldBlock rather than
    // the peer closing.
    return n == 0 ? wouldBlock : static_cast<long>(n);
}

void MemoryConnection::pushSplitInput(std::string_view input) {
    if (input.empty()) {
        return;
    }
    // For example, a first byte of 'A' (65) gives a step of 65 % 64 + 1 = 2, so "Axyz" queues "xy"
    // and then "z".
    const std::size_t step = static_cast<unsigned char>(input[0]) % 64 + 1;
    for (std::size_t i = 1; i < input.size(); i += step) {
        input_.emplace_back(input.substr(i, step));
    }
}

long MemoryConnection::send(const char* data, std::size_t size) {
    const std::size_t n = std::min(size, room_);
    if (n == 0) {
        return wouldBlock;
    }
    output_.append(data, n);
    room_ -= n;
    return static_cast<long>(n);
}

} // namespace kestravon::ruvi
