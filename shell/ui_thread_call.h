#pragma once
// Running work on the UI thread from any thread.

#include <functional>

namespace kestravon::ruvi {

// When a queued call runs: once the UI has nothing else to do, or ahead of every other pending
// event, redraw and timer (for a caller that waits on the answer, such as a LAN fader call).
enum class UiCallOrder { whenIdle, first };

// Queues fn as an idle call of GLib's default main context; it runs on whichever thread runs
// that context's loop (the UI thread), never on the caller's thread, even before the loop has
// started. fn must not throw; a throw is swallowed, since it would unwind through GLib.
void callOnUiThread(std::function<void()> fn, UiCallOrder order = UiCallOrder::whenIdle);

} // namespace kestravon::ruvi
