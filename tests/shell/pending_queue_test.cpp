// The hand-off between LAN threads and the UI thread, with plain threads as the UI side.

#include "shell/pending_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestravon::ruvi {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts wake-ups so a test can wait until its submitters have queued.
struct WakeCounter {
    // Guards count and pairs with changed, so waitFor sees every increment.
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    // The callback the queue calls as it queues an entry; in
    // ClosingAnswersWaitingEntriesAndLaterSubmissionsAtOnce three queued submissions give a count
    // of 3, and a refused one adds nothing.
    PendingQueue::Wake wake() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    // The ASSERT ends only waitFor on time-out, so callers wrap it or go on with a recorded
    // failure.
    void waitFor(int n) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return count >= n; }));
    }
};

// Returns the request itself as the result, with its id (0 when it has none), so a test can
// compare what the handler saw with what the submitter got back.
Json echo(const Json& request) {
    return {{"id", request.value("id", 0)}, {"ok", true}, {"result", request}};
}

// kMaxQueued submitters each block in submit because nothing drains; one more must then be refused
// without waiting.
TEST(PendingHandOffThreading, AFullQueueRefusesAtOnceAndTimedOutEntriesNeverRun) {
    WakeCounter wakes;
    PendingQueue queue(wakes.wake());
    std::vector<std::thread> submitters;
    std::vector<Json> replies(PendingQueue::kMaxQueued);
    std::atomic<int> answered{0};
    for (std::size_t k = 0; k < PendingQueue::kMaxQueued; ++k) {
        submitters.emplace_back([&, k] {
            replies[k] = queue.submit({{"id", static_cast<int>(k) + 1}, {"method", "status"}});
            answered.fetch_add(1);
        });
    }
    // Every submitter has queued once each has caused a wake, so the queue is now full.
    wakes.waitFor(static_cast<int>(PendingQueue::kMaxQueued));

    // The refusal lacks "; retry", which tells it apart from the time-out answer the queued ones
    // get.
    const Json busy = queue.submit({{"id", 99}, {"method", "status"}});
    EXPECT_EQ(busy, Json({{"id", 99}, {"ok", false}, {"error", "Native control busy"}}));
    // No queued submitter has had its answer yet, so this refusal came before any of their waits
    // ended.
    EXPECT_EQ(answered.load(), 0) << "the 33rd must not wait for the others";

    // Each submitter returns only when its own wait times out.
    for (auto& t : submitters) {
        t.join();
    }
    for (std::size_t k = 0; k < replies.size(); ++k) {
        EXPECT_EQ(replies[k], Json({{"id", static_cast<int>(k) + 1},
                                    {"ok", false},
                                    {"error", "Native control busy; retry"}}));
    }
    // The UI thread comes back: every entry was abandoned, so nothing runs.
    int ran = 0;
    // Draining after every waiter has gone runs no handler: an abandoned entry is skipped, not
    // answered late.
    queue.drain([&](const Json& r) {
        ++ran;
        return echo(r);
    });
    EXPECT_EQ(ran, 0);
}

// The consumer drains only after submit has returned, so the entry is always abandoned by then.
TEST(PendingHandOffThreading, ALateConsumerGivesRetryAfterTwoSecondsAndSkipsTheEntry) {
    std::atomic<bool> woken{false};
    PendingQueue queue([&] { woken.store(true); });
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool gaveUp = false;
    // Stands for a UI thread busy with something else until the submitter has its answer.
    std::thread consumer([&] {
        // The UI thread comes back only after the submitter gave up, however late that is; a
        // queue that never gives up is answered after a minute instead of hanging the test.
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 60s, [&] { return gaveUp; });
        }
        queue.drain([&](const Json& r) {
            ran.fetch_add(1);
            return echo(r);
        });
    });
    const auto start = Clock::now();
    const Json reply = queue.submit({{"id", 3}, {"method", "status"}});
    const auto waited = Clock::now() - start;
    {
        std::lock_guard lock(mutex);
        gaveUp = true;
    }
    changed.notify_all();
    consumer.join();
    // The wake is called on submit even though no consumer answers it.
    EXPECT_TRUE(woken.load());
    EXPECT_EQ(reply, Json({{"id", 3}, {"ok", false}, {"error", "Native control busy; retry"}}));
    // The wait is the queue's own two-second time-out, and a timed wait never ends early. The
    // ceiling is ten times that: only a wrong wait reaches it (none at all, or one in the wrong
    // unit or far longer than its own), never a thread that a busy machine wakes late.
    EXPECT_GE(waited, 1900ms);
    // Ten times kReplyWait, twenty seconds, as the ceiling.
    EXPECT_LT(waited, 10 * PendingQueue::kReplyWait);
    EXPECT_EQ(ran.load(), 0);
}

// Three submissions in turn against a consumer loop that drains each time it is woken.
TEST(PendingHandOffThreading, RequestsReachTheConsumerMarkedRemoteOnItsOwnThread) {
    std::mutex mutex;
    std::condition_variable woke;
    bool pending = false;
    bool stop = false;
    std::vector<Json> seen;
    std::vector<std::thread::id> ranOn;
    // The wake only flags pending under the mutex; the consumer loop reads the flag.
    PendingQueue queue([&] {
        std::lock_guard lock(mutex);
        pending = true;
        woke.notify_all();
    });
    std::thread consumer([&] {
        std::unique_lock lock(mutex);
        while (!stop) {
            // The lock is released before drain so the submitter's wake, which takes the same
            // mutex, is never blocked while a handler runs; the handler takes it again for its own
            // writes.
            woke.wait(lock, [&] { return pending || stop; });
            pending = false;
            lock.unlock();
            queue.drain([&](const Json& r) {
                std::lock_guard inner(mutex);
                seen.push_back(r);
                ranOn.push_back(std::this_thread::get_id());
                return echo(r);
            });
            lock.lock();
        }
    });
    std::thread::id submitterThread;
    Json replies[3];
    std::thread submitter([&] {
        submitterThread = std::this_thread::get_id();
        // A request that says _remote false still reaches the handler with _remote true.
        replies[0] = queue.submit({{"id", 1}, {"method", "status"}, {"_remote", false}});
        // A request without an id is accepted; the queue adds none, as seen[1] shows.
        replies[1] = queue.submit({{"method", "getControlState"}, {"params", {{"after", 0}}}});
        // The smallest 32-bit int is a readable id, unlike 2147483648 below.
        replies[2] = queue.submit({{"id", -2147483648LL}, {"method", "status"}});
    });
    // Each submit waits for its answer, so all three have been handled once the submitter ends.
    submitter.join();
    {
        // stop is set under the mutex and notified so the consumer's wait wakes and the loop ends.
        std::lock_guard lock(mutex);
        stop = true;
        woke.notify_all();
    }
    consumer.join();

    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].at("_remote"), true);
        EXPECT_NE(ranOn[k], submitterThread);
        EXPECT_EQ(replies[k].at("ok"), true);
        EXPECT_EQ(replies[k].at("result"), seen[k]);
    }
    EXPECT_FALSE(seen[1].contains("id"));
}

TEST(PendingHandOffThreading, ClosingAnswersWaitingEntriesAndLaterSubmissionsAtOnce) {
    WakeCounter wakes;
    PendingQueue queue(wakes.wake());
    std::vector<Json> replies(3);
    std::vector<std::thread> submitters;
    for (int k = 0; k < 3; ++k) {
        submitters.emplace_back([&, k] {
            replies[k] = queue.submit({{"id", 10 + k}, {"method", "status"}});
        });
    }
    wakes.waitFor(3);
    queue.close();
    for (auto& t : submitters) {
        t.join();
    }
    for (int k = 0; k < 3; ++k) {
        // Entries waiting at close get "Native control closing"; a submission after close gets the
        // other text, "Native control is closing".
        EXPECT_EQ(replies[k],
                  Json({{"id", 10 + k}, {"ok", false}, {"error", "Native control closing"}}));
    }
    EXPECT_TRUE(queue.closing());
    EXPECT_EQ(queue.submit({{"id", 20}, {"method", "status"}}),
              Json({{"id", 20}, {"ok", false}, {"error", "Native control is closing"}}));
    int ran = 0;
    queue.drain([&](const Json& r) {
        ++ran;
        return echo(r);
    });
    EXPECT_EQ(ran, 0);
    // Three wakes from the three queued entries; the submission after close woke nothing.
    EXPECT_EQ(wakes.count, 3);
}

// Each id that is not an integer in the 32-bit int range, and each body that is not an object,
// gets the same refusal with id 0.
TEST(PendingHandOffThreading, UnreadableIdsAreAnsweredBeforeAnythingIsQueued) {
    std::atomic<int> wakes{0};
    PendingQueue queue([&] { wakes.fetch_add(1); });
    const Json refused = {{"id", 0}, {"ok", false}, {"error", "Invalid request id"}};
    for (const char* text :
         {R"({"id": "7", "method": "status"})", R"({"id": 4294967296, "method": "status"})",
          R"({"id": 2147483648, "method": "status"})", R"({"id": 1.5, "method": "status"})",
          R"({"id": null})", R"({"id": [1]})", R"(["status"])", R"("status")", "42"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(queue.submit(Json::parse(text)), refused);
    }
    // No wake: the refusals never reached the queue.
    EXPECT_EQ(wakes.load(), 0);
}

} // namespace
} // namespace kestravon::ruvi
