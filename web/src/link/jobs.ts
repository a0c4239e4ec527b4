// Background jobs: a method that starts one answers "pending" with the job's id at once, and
// its outcome comes later (on the desktop as a second reply, on the LAN in the state).

import type { Reply, State, Waiter } from "./types";

export type PendingJob = { jobId: number; method: string };

/** The job a reply says was started, or null when the reply is the outcome itself. */
export function pendingJob(reply: Reply): PendingJob | null {
  const r = reply.ok ? reply.result : null;
  if (!r || r.pending !== true || typeof r.jobId !== "number") return null;
  return { jobId: r.jobId, method: r.method };
}

type Watched = Waiter & { method: string; seenAt: number };

/**
 * The LAN's waited-for jobs. The state keeps only the last job, so a newer job or a reconnect
 * can hide an outcome: the waiting caller is then told so instead of waiting for an event that
 * never comes, and a job with no word for too long is given up.
 */
export class JobBook {
  private jobs = new Map<number, Watched>();

  constructor(private readonly traffic: (q: object, r: Reply) => void) {}

  get size(): number {
    return this.jobs.size;
  }

  watch(job: PendingJob, w: Waiter): void {
    this.jobs.set(job.jobId, { ...w, method: job.method, seenAt: performance.now() });
  }

  settleFrom(s: State, afterReconnect: boolean): void {
    if (this.jobs.size === 0) return;
    const job = (s.status && s.status.controlJob) || {};
    const now = performance.now();
    for (const [jobId, w] of [...this.jobs]) {
      if (job.jobId === jobId && job.busy === true) {
        w.seenAt = now;
      } else if (job.jobId === jobId && job.busy === false) {
        this.settle(jobId, job.ok ? { id: 0, ok: true, result: job } : { id: 0, ok: false, error: job.error || "Job failed" });
      } else if (typeof job.jobId === "number" && job.jobId > jobId) {
        this.settle(jobId, { id: 0, ok: false, error: `${w.method} ended unseen: a newer job (${job.method}) followed it; check its outcome on screen` });
      } else if (afterReconnect) {
        this.settle(jobId, { id: 0, ok: false, error: `The link was lost while ${w.method} ran; its outcome is unknown, check it on screen` });
      }
    }
  }

  /** Gives up on jobs with no word in the state for longer than `timeoutMs`. */
  expire(timeoutMs: number): void {
    const now = performance.now();
    for (const [jobId, w] of [...this.jobs]) {
      if (now - w.seenAt > timeoutMs) {
        this.settle(jobId, { id: 0, ok: false, error: `No outcome for ${w.method} after ${Math.round(timeoutMs / 1000)} s; check it on screen` });
      }
    }
  }

  failAll(error: string): void {
    for (const [, w] of this.jobs) w.resolve({ id: 0, ok: false, error });
    this.jobs.clear();
  }

  private settle(jobId: number, reply: Reply): void {
    const w = this.jobs.get(jobId);
    if (!w) return;
    this.jobs.delete(jobId);
    this.traffic(w.request, reply);
    w.resolve(reply);
  }
}
