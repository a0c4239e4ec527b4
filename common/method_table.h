#pragma once
// The one table of request methods: who answers each, what it may do while a background job
// runs, and whether a LAN client may call it. The request gate, the dispatcher's order, the job
// front and the LAN allow-list are all read from here.

#include <algorithm>
#include <iterator>
#include <string_view>

namespace kestravon::ruvi {

// Who answers a method.
enum class MethodRoute {
    native, // the control core's dispatcher, in table order
    job,    // a background job of the control core
    front,  // the program's front itself: a native window or the LAN settings
};

// What a method does to the stage computer, which decides whether it passes while a job runs.
enum class MethodEffect {
    reads,       // only reads: passes while any job runs
    liveControl, // a live control: passes while a recording starts or a stop job runs
    changes,     // anything else: waits until no job runs
};

// Who may call a method.
enum class MethodReach {
    lan,           // the stage computer and authenticated LAN clients
    stageComputer, // the stage computer only
};

struct MethodTraits {
    std::string_view name;
    MethodRoute route;
    MethodEffect effect;
    MethodReach reach;
};

inline constexpr MethodTraits kMethodTable[] = {
    // Dispatched in this order; the first name that matches runs.
    {"capabilities", MethodRoute::native, MethodEffect::reads, MethodReach::lan},
    {"devices", MethodRoute::native, MethodEffect::changes, MethodReach::lan},
    {"plugins", MethodRoute::native, MethodEffect::changes, MethodReach::lan},
    {"applySession", MethodRoute::native, MethodEffect::changes, MethodReach::stageComputer},
    {"unloadPlayback", MethodRoute::native, MethodEffect::changes, MethodReach::stageComputer},
    {"playPlayback", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"stopPlayback", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"seekPlayback", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"setPlaybackLoop", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"setParameter", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"setStripProcessing", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"setVstParameter", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"getVstParameters", MethodRoute::native, MethodEffect::reads, MethodReach::lan},
    {"setInsertBypass", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"setSendLevel", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"startAudio", MethodRoute::native, MethodEffect::changes, MethodReach::stageComputer},
    {"saveSession", MethodRoute::native, MethodEffect::changes, MethodReach::stageComputer},
    {"captureScene", MethodRoute::native, MethodEffect::changes, MethodReach::lan},
    {"recallScene", MethodRoute::native, MethodEffect::changes, MethodReach::lan},
    {"getControlState", MethodRoute::native, MethodEffect::reads, MethodReach::lan},
    {"uiPatch", MethodRoute::native, MethodEffect::liveControl, MethodReach::lan},
    {"status", MethodRoute::native, MethodEffect::reads, MethodReach::lan},
    // Background jobs: answered before the gate, with a pending reply or a refusal.
    {"loadPlayback", MethodRoute::job, MethodEffect::changes, MethodReach::stageComputer},
    {"loadSession", MethodRoute::job, MethodEffect::changes, MethodReach::stageComputer},
    {"startRecording", MethodRoute::job, MethodEffect::changes, MethodReach::lan},
    {"stopRecording", MethodRoute::job, MethodEffect::changes, MethodReach::lan},
    {"stopAudio", MethodRoute::job, MethodEffect::changes, MethodReach::stageComputer},
    // The front's own.
    {"showVstEditor", MethodRoute::front, MethodEffect::changes, MethodReach::stageComputer},
    {"configureRemote", MethodRoute::front, MethodEffect::changes, MethodReach::stageComputer},
};

// The method's row, compared byte for byte; null for a name the table does not hold.
constexpr const MethodTraits* findMethod(std::string_view name) {
    const auto* row = std::find_if(std::begin(kMethodTable), std::end(kMethodTable),
                                   [name](const MethodTraits& m) { return m.name == name; });
    return row == std::end(kMethodTable) ? nullptr : row;
}

// A name the table does not hold reads as the one that needs the most care: it neither only reads
// nor is a live control, so it is refused while any job runs, and the LAN allow-list, made of the
// table's LAN rows, leaves it to the stage computer.
constexpr bool onlyReads(std::string_view name) {
    const MethodTraits* m = findMethod(name);
    return m != nullptr && m->effect == MethodEffect::reads;
}

constexpr bool isLiveControl(std::string_view name) {
    const MethodTraits* m = findMethod(name);
    return m != nullptr && m->effect == MethodEffect::liveControl;
}

constexpr bool runsAsJob(std::string_view name) {
    const MethodTraits* m = findMethod(name);
    return m != nullptr && m->route == MethodRoute::job;
}

} // namespace kestravon::ruvi
