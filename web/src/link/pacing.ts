// States are applied with the next frame, at most one a frame; a newer state replaces an older
// one not yet applied, and a page that draws no frames (hidden) still takes one now and then.

import type { State } from "./types";

export class StatePacer {
  /** Milliseconds spent on each of the last states (parse and apply), newest last. */
  readonly timings: number[] = [];
  private pending: State | null = null;
  private spent = 0;
  private frameRequest = 0;
  private fallback: number | undefined;

  constructor(private readonly apply: (s: State) => void) {}

  /** A state arrived; `start` is when its message did, so parsing counts in its timing. */
  push(s: State, start: number): void {
    const held = this.pending;
    // An older state's document is kept when the newer one does not carry one.
    this.pending = held && held.uiState !== undefined && s.uiState === undefined ? { ...s, uiState: held.uiState } : s;
    this.spent += performance.now() - start;
    if (this.frameRequest || this.fallback !== undefined) return;
    this.frameRequest = requestAnimationFrame(() => this.flush());
    this.fallback = window.setTimeout(() => this.flush(), 50);
  }

  /** Forgets a state not yet applied: it is no longer known to be true. */
  drop(): void {
    this.pending = null;
  }

  private flush(): void {
    if (this.frameRequest) cancelAnimationFrame(this.frameRequest);
    if (this.fallback !== undefined) clearTimeout(this.fallback);
    this.frameRequest = 0;
    this.fallback = undefined;
    const s = this.pending;
    if (!s) return;
    this.pending = null;
    const start = performance.now();
    this.apply(s);
    this.timings.push(this.spent + performance.now() - start);
    this.spent = 0;
    if (this.timings.length > 200) this.timings.shift();
  }
}
