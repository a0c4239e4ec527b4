"""How the program's real-time threads ran during a soak: their scheduling policy and priority,
page faults, involuntary switches and CPU from /proc; and, run as root, every wake-up of its
SCHED_FIFO threads followed with the kernel's tracing, each late one with its cause. Used by
scripts/soak."""
import array
import collections
import multiprocessing
import os
import re
import subprocess

HZ = os.sysconf("SC_CLK_TCK")
# The demo's period (128 frames at 48 kHz) and how late a wake-up may come before the virtual
# output's buffer (three periods) runs dry: two periods.
PERIOD_S = 128 / 48000.0
LATE_LIMIT_S = 2 * PERIOD_S

POLICIES = {0: "SCHED_OTHER", 1: "SCHED_FIFO", 2: "SCHED_RR", 3: "SCHED_BATCH", 5: "SCHED_IDLE",
            6: "SCHED_DEADLINE"}


def thread_stats(pid):
    """{tid: {...}} of every thread of the process: policy, priority, faults, switches, CPU."""
    threads = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return threads
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            switches = {}
            with open(base + "status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key.endswith("ctxt_switches"):
                        switches[key] = int(value)
        except (OSError, IndexError, ValueError):
            continue
        # Fields counted from the state (the stat file's third field).
        threads[int(tid)] = {"minflt": int(fields[7]), "majflt": int(fields[9]),
                             "ticks": int(fields[11]) + int(fields[12]),
                             "priority": int(fields[37]), "policy": int(fields[38]),
                             "involuntary": switches.get("nonvoluntary_ctxt_switches", 0)}
    return threads


def realtime_threads(threads):
    return sorted(tid for tid, t in threads.items() if t["policy"] in (1, 2))


def fifo_threads(threads):
    return [tid for tid in realtime_threads(threads) if threads[tid]["policy"] == 1]


def realtime_text(threads):
    return ", ".join("tid %d %s %d" % (tid, POLICIES[threads[tid]["policy"]],
                                       threads[tid]["priority"])
                     for tid in realtime_threads(threads)) or "none"


TRACEFS = "/sys/kernel/tracing"
TRACE_EVENTS = ("timer/hrtimer_start", "sched/sched_waking", "sched/sched_switch",
                "irq_vectors/local_timer_entry", "irq_vectors/local_timer_exit")
TRACE_LINE = re.compile(r"^\s*.+?-(\d+)\s+\[(\d+)\].*?\s(\d+\.\d+): (\w+): (.*)$")
TRACE_FIELD = re.compile(r"(\w+)=(\S+)")
# A running CPU takes a timer interrupt at least every tick (4 ms at 250 Hz); a longer stretch
# without one means its virtual CPU was not running. So does a timer interrupt that lasts a
# millisecond.
QUIET_MS = 4.5
STALL_MS = 1.0


class WakeupFollower:
    """Follows the audio threads' wake-ups through ftrace lines. Per wake-up: when its timer was
    due (the futex time-out armed with hrtimer_start), when the timer woke it (sched_waking), when
    it got its CPU (sched_switch) and the task that CPU ran until then. A wake-up later than
    LATE_LIMIT_S is kept with how long its CPU stood still meanwhile: a stretch longer than a tick
    without a timer interrupt, or time inside timer interrupts that lasted STALL_MS or more (the
    handler wakes a thread in microseconds; a guest does not stop inside it, its host does).
    A late wake-up without such a stretch means the kernel kept another task on the CPU."""

    def __init__(self, tids):
        self.threads = {tid: {"due": None, "waking": None, "in": None, "out": None, "periods": 0,
                              "longestMs": 0.0, "runs": array.array("f")} for tid in tids}
        self.interrupts = {}  # CPU -> [entry, exit or None] (ms) of its recent timer interrupts
        self.late = []

    def feed(self, line):
        m = TRACE_LINE.match(line)
        if not m:
            return
        pid, cpu, at, event = int(m.group(1)), int(m.group(2)), float(m.group(3)) * 1000, m.group(4)
        if event in ("local_timer_entry", "local_timer_exit"):
            spans = self.interrupts.setdefault(cpu, collections.deque())
            if event == "local_timer_entry":
                spans.append([at, None])
                while spans[0][0] < at - 500:
                    spans.popleft()
            elif spans and spans[-1][1] is None:
                spans[-1][1] = at
            return
        fields = dict(TRACE_FIELD.findall(m.group(5).replace(" ==> ", " ")))
        if event == "hrtimer_start" and fields.get("function") == "hrtimer_wakeup":
            self.threads[pid]["due"] = (int(fields["expires"]) / 1e6, cpu)
        elif event == "sched_waking":
            self.threads[int(fields["pid"])]["waking"] = (at, cpu)
        elif event == "sched_switch":
            self.switch(at, cpu, fields)

    def stood(self, cpu, begin, end):
        """How long `cpu` stood still within [begin, end] (ms): its longest stretch without a
        timer interrupt when longer than a tick, else its time inside long timer interrupts."""
        spans = [s for s in self.interrupts.get(cpu, ()) if begin < (s[1] or end) and s[0] < end]
        points = [begin] + [s[0] for s in spans if s[0] > begin] + [end]
        quiet = max(b - a for a, b in zip(points, points[1:]))
        inside = sum(min(s[1] or end, end) - max(s[0], begin) for s in spans
                     if (s[1] or end) - s[0] >= STALL_MS)
        return quiet if quiet >= QUIET_MS else inside

    def switch(self, at, cpu, fields):
        prev, following = int(fields["prev_pid"]), int(fields["next_pid"])
        if prev in self.threads:
            self.threads[prev]["out"] = at
        t = self.threads.get(following)
        if t is None or t["waking"] is None:
            return
        if t["in"] is not None and t["out"] is not None:
            t["runs"].append(t["out"] - t["in"])
        if t["due"] is not None:
            (due, due_cpu), (waking, _) = t["due"], t["waking"]
            t["periods"] += 1
            t["longestMs"] = max(t["longestMs"], at - due)
            if at - due > LATE_LIMIT_S * 1000:
                self.late.append({
                    "at": due / 1000, "tid": following, "cpu": cpu, "ms": round(at - due, 2),
                    "timerMs": round(waking - due, 2), "waitMs": round(at - waking, 2),
                    "behind": "the other audio thread" if prev in self.threads
                    else fields["prev_comm"],
                    "stoodMs": round(self.stood(cpu, due, at) if cpu == due_cpu else
                                     self.stood(due_cpu, due, waking) +
                                     self.stood(cpu, waking, at), 2)})
        t["in"], t["waking"], t["due"] = at, None, None

    def summary(self):
        threads = {}
        for tid, t in self.threads.items():
            runs = sorted(t["runs"]) or [0.0]
            threads[tid] = {"periods": t["periods"], "longestMs": t["longestMs"],
                            "runMs": [runs[len(runs) // 2], runs[int(len(runs) * 0.999)],
                                      runs[-1]],
                            "longRuns": sum(1 for r in runs if r > PERIOD_S * 1000)}
        return {"threads": threads, "late": self.late}


def trace_wakeups(tids, stop, pipe):
    """Child process: follows the threads' wake-ups in an ftrace instance of its own until `stop`
    is set, then sends the WakeupFollower's summary (or {"error"}) through `pipe`."""
    instance = os.path.join(TRACEFS, "instances", "ruvi-soak-%d" % os.getpid())
    if not os.path.isdir(os.path.join(TRACEFS, "instances")) and os.geteuid() == 0:
        subprocess.run(["mount", "-t", "tracefs", "nodev", TRACEFS], stderr=subprocess.DEVNULL)
    try:
        os.mkdir(instance)
    except OSError as e:
        pipe.send({"error": "no kernel tracing (%s; it needs root and tracefs at %s)" %
                   (e.strerror, TRACEFS)})
        return

    def write(name, text):
        with open(os.path.join(instance, name), "w") as f:
            f.write(text)

    follower = WakeupFollower(tids)
    try:
        write("trace_clock", "mono")  # CLOCK_MONOTONIC, as time.monotonic()
        write("buffer_size_kb", "4096")
        write("events/timer/hrtimer_start/filter",
              " || ".join("common_pid == %d" % t for t in tids))
        write("events/sched/sched_waking/filter", " || ".join("pid == %d" % t for t in tids))
        write("events/sched/sched_switch/filter",
              " || ".join("prev_pid == %d || next_pid == %d" % (t, t) for t in tids))
        for event in TRACE_EVENTS:
            write("events/%s/enable" % event, "1")
        with open(os.path.join(instance, "trace_pipe")) as lines:
            for line in lines:
                if stop.is_set():
                    break
                follower.feed(line)
    except (OSError, KeyError, ValueError) as e:
        pipe.send({"error": "kernel tracing failed: %s" % e})
        return
    finally:
        try:
            write("tracing_on", "0")
            for event in TRACE_EVENTS:
                write("events/%s/enable" % event, "0")
            os.rmdir(instance)
        except OSError:
            pass
    pipe.send(follower.summary())


def start_wakeup_trace(tids):
    """The tracer process, its stop flag and the end of its pipe."""
    stop = multiprocessing.Event()
    receiver, sender = multiprocessing.Pipe(duplex=False)
    process = multiprocessing.Process(target=trace_wakeups, args=(tids, stop, sender),
                                      daemon=True)
    process.start()
    return process, stop, receiver


def wakeup_trace_result(tracer):
    """The tracer's summary; it stops the tracer."""
    process, stop, receiver = tracer
    stop.set()
    result = receiver.recv() if receiver.poll(30) else {"error": "kernel tracing: no result"}
    stop_wakeup_trace(tracer)
    return result


def stop_wakeup_trace(tracer):
    """Ends the tracer and removes its instance if it is still running."""
    process, stop, _ = tracer
    stop.set()
    process.join(5)
    if process.is_alive():
        process.terminate()
        process.join(5)
        try:
            os.rmdir(os.path.join(TRACEFS, "instances", "ruvi-soak-%d" % process.pid))
        except OSError:
            pass


def idle_cpu(w):
    return w["behind"].startswith("swapper/")


def stood_still(w):
    return w["stoodMs"] >= w["ms"] / 2


def late_wakeup_text(w):
    if stood_still(w):
        why = "its CPU stood still for %.1f ms" % w["stoodMs"]
    elif idle_cpu(w):
        why = "its CPU idled on for %.1f ms" % w["waitMs"]
    else:
        why = "its CPU ran %s on for %.1f ms" % (w["behind"], w["waitMs"])
    return "tid %d on CPU %d %.1f ms late (timer %.1f ms late, %s)" % (
        w["tid"], w["cpu"], w["ms"], w["timerMs"], why)


def late_wakeups_text(late):
    """The late wake-ups by cause: the machine's (a virtual CPU that did not run, or an idle one
    that did not wake for a thread it had to run), or another task the kernel kept running."""
    still = sum(1 for w in late if stood_still(w))
    idle = sum(1 for w in late if not stood_still(w) and idle_cpu(w))
    behind = collections.Counter(w["behind"] for w in late
                                 if not stood_still(w) and not idle_cpu(w))
    return ("late wake-ups: %d; %d with the CPU standing still for half the delay or more (no "
            "timer interrupt for %.1f ms, or one that lasted %.0f ms or more: its virtual CPU was "
            "not running); %d with the CPU idle and not waking; %d with the kernel keeping "
            "another task on the CPU (%s)" % (
                len(late), still, QUIET_MS, STALL_MS, idle, sum(behind.values()),
                ", ".join("%s %d" % kv for kv in behind.most_common(6)) or "none"))


def kernel_text():
    """The kernel's release, its preemption model and its CPU idle driver, as far as readable."""
    model = "unknown"
    try:
        with open("/sys/kernel/debug/sched/preempt") as f:
            model = re.search(r"\((\w+)\)", f.read()).group(1)
    except (OSError, AttributeError):
        try:
            log = subprocess.run(["dmesg"], capture_output=True, text=True, timeout=5).stdout
            found = re.search(r"Dynamic Preempt: (\w+)", log)
            model = found.group(1) if found else model
        except (OSError, subprocess.TimeoutExpired):
            pass
    try:
        with open("/sys/devices/system/cpu/cpuidle/current_driver") as f:
            idle = f.read().strip()
    except OSError:
        idle = "none"
    return "kernel %s, preemption %s, CPU idle driver %s" % (os.uname().release, model, idle)


def xrun_causes_text(audio, trace, start):
    """Each 5-s sample with xruns beside the audio threads' late wake-ups in it."""
    lines = []
    for a, b in zip(audio, audio[1:]):
        if b[1] <= a[1]:
            continue
        inside = sorted((w for w in trace.get("late", [])
                         if a[0] - 0.1 <= w["at"] - start <= b[0] + 0.1),
                        key=lambda w: -w["ms"])
        lines.append("  %.0f-%.0f s: %d xruns; %s" % (
            a[0], b[0], b[1] - a[1], "; ".join(late_wakeup_text(w) for w in inside[:4]) +
            (" and %d more" % (len(inside) - 4) if len(inside) > 4 else "")
            if inside else "no audio thread woke late"))
    if len(lines) > 20:
        lines[20:] = ["  and %d more samples with xruns" % (len(lines) - 20)]
    return "\n".join(lines)


def thread_report(before, after):
    """Each real-time thread's policy, priority, faults, switches and CPU over the run."""
    lines = []
    for tid in realtime_threads(after):
        b, a = before.get(tid), after[tid]
        if b is None:
            lines.append("  tid %d %s %d: started during the run" % (
                tid, POLICIES.get(a["policy"], a["policy"]), a["priority"]))
            continue
        lines.append("  tid %d %s %d: page faults %d minor, %d major (%d, %d since it started); "
                     "involuntary switches %d; CPU %.1f s" % (
                         tid, POLICIES.get(a["policy"], a["policy"]), a["priority"],
                         a["minflt"] - b["minflt"], a["majflt"] - b["majflt"], a["minflt"],
                         a["majflt"], a["involuntary"] - b["involuntary"],
                         (a["ticks"] - b["ticks"]) / HZ))
    others = [t for t in after if t not in realtime_threads(after)]
    faults = sum(after[t]["minflt"] - before.get(t, {"minflt": 0})["minflt"] for t in others)
    lines.append("  %d other threads (%s): %d minor page faults" % (
        len(others), ", ".join(sorted({POLICIES.get(after[t]["policy"], "?") for t in others})),
        faults))
    return "\n".join(lines)


def wakeup_report(trace, audio, start):
    """The traced wake-ups: per thread, then the late ones by cause, then the samples with xruns
    (`audio`: (seconds from `start`, xruns, ...) per sample)."""
    if "error" in trace:
        return "audio thread wake-ups: %s" % trace["error"]
    late = trace["late"]
    lines = []
    for tid, t in sorted(trace["threads"].items()):
        lines.append("audio thread %d: %d wake-ups, %d later than %.1f ms (longest %.1f ms); on "
                     "the CPU per wake-up: median %.3f ms, 99.9th percentile %.3f ms, longest "
                     "%.1f ms, %d longer than a period" % (
                         tid, t["periods"], sum(1 for w in late if w["tid"] == tid),
                         LATE_LIMIT_S * 1000, t["longestMs"], *t["runMs"], t["longRuns"]))
    lines.append("  " + late_wakeups_text(late))
    causes = xrun_causes_text(audio, trace, start)
    if causes:
        lines.append("samples with xruns and the audio threads' late wake-ups in them:")
        lines.append(causes)
    return "\n".join(lines)
