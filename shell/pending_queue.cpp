// The cross-thread hand-off: bounded queue, bounded wait.

#include "shell/pending_queue.h"

#include "app/json_read.h"

#include <exception>
#include <string>
#include <utility>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;

// Every answer this queue makes itself has this shape: the request's id, "ok" false and the text
// that says why.
Json refusal(std::int32_t id, const std::string& text) {
    return {{"id", id}, {"ok", false}, {"error", text}};
}

} // namespace

PendingQueue::PendingQueue(Wake wake) : wake_(std::move(wake)) {}

Json PendingQueue::submit(const Json& request) {
    // The id is read here, before anything is queued: a WebSocket client may send any value,
    // and nothing it sends may reach the UI thread unread.
    std::int32_t id = 0;
    // readRequestId may throw on a malformed request; that text becomes the refusal, so submit
    // answers instead of throwing.
    try {
        id = readRequestId(request);
    } catch (const std::exception& e) {
        // No id could be read, so the refusal carries 0.
        return refusal(0, e.what());
    }
    if (closing_.load()) {
        return refusal(id, kNativeControlIsClosingText);
    }
    // The entry is shared between this waiter and the queue, so a drain that runs it after this
    // call has returned still sets a value on a live promise.
    auto entry = std::make_shared<Pending>();
    try {
        entry->request = request;
        // The copy gets the "_remote" mark; the caller's request is left unchanged.
        entry->request["_remote"] = true;
    } catch (const std::exception& e) {
        return refusal(id, e.what());
    }
    std::future<Json> answer = entry->reply.get_future();
    {
        std::lock_guard lock(mutex_);
        // The second check is needed because close() stores closing_ before it takes the lock. A
        // submitter that enters here after close() sees true and is refused, and one that entered
        // first is answered by close(). No entry stays queued after close. With kMaxQueued at 32,
        // the 33rd waiting entry is refused.
        if (closing_.load() || queue_.size() >= kMaxQueued) {
            return refusal(id, kNativeControlBusyText);
        }
        queue_.push_back(entry);
    }
    if (wake_) {
        wake_();
    }
    // Waits at most kReplyWait (2000 ms), counted from after the wake.
    if (answer.wait_for(kReplyWait) == std::future_status::ready) {
        return answer.get();
    }
    // The mark makes a later drain skip the entry, so the UI thread does not run a request whose
    // answer nobody reads.
    entry->abandoned.store(true);
    return refusal(id, kNativeControlRetryText);
}

void PendingQueue::drain(const Runner& run) {
    std::deque<std::shared_ptr<Pending>> taken;
    {
        std::lock_guard lock(mutex_);
        // Takes the whole queue in one swap and runs the entries outside the lock, so submitters
        // are never blocked while a request runs. Entries queued during this drain wait for the
        // drain their own wake schedules.
        taken.swap(queue_);
    }
    for (const auto& entry : taken) {
        if (entry->abandoned.load()) {
            continue;
        }
        Json reply;
        try {
            reply = run(entry->request);
        } catch (const std::exception& e) {
            reply = refusal(readRequestId(entry->request), e.what());
        } catch (...) {
            reply = refusal(readRequestId(entry->request), "Native request failed");
        }
        entry->reply.set_value(std::move(reply));
    }
}

std::size_t PendingQueue::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void PendingQueue::close() {
    closing_.store(true);
    std::lock_guard lock(mutex_);
    for (const auto& entry : queue_) {
        entry->abandoned.store(true);
        // Each submitter still waiting gets this answer at once instead of waiting out kReplyWait.
        entry->reply.set_value(refusal(readRequestId(entry->request), kNativeControlClosingText));
    }
    queue_.clear();
}

} // namespace kestravon::ruvi
