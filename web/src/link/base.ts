// What both links share: listeners, request ids, and whether the stage computer can be reached
// (states arriving), with changes refused at once while it cannot.

import { nextRequestId } from "../rules";
import { isReadOnly } from "./methods";
import { StatePacer } from "./pacing";
import type { CallOptions, ConnectionState, Link, Reply, RuviBridge, State, Waiter } from "./types";

/** No state for this long means the stage computer cannot be reached. */
export const SILENCE_MS = 1500;
const OFFLINE_ERROR = "The stage computer cannot be reached; nothing was sent";

export abstract class BridgeBase implements RuviBridge {
  abstract readonly link: Link;
  protected lastId = 0;
  protected waiters = new Map<number, Waiter>();
  private stateListeners: ((s: State) => void)[] = [];
  private connectionListeners: ((c: ConnectionState) => void)[] = [];
  private trafficListeners: ((q: object, r: Reply) => void)[] = [];
  private reachableListeners: ((r: boolean, why: string) => void)[] = [];
  connection: ConnectionState = { phase: "connecting" };
  lastStateAt = 0;
  reachable = false;
  jobTimeoutMs = 10000;
  private readonly bornAt = performance.now();
  private lostReason = "";
  private readonly pacer = new StatePacer((s) => {
    for (const l of this.stateListeners) l(s);
  });

  constructor() {
    window.setInterval(() => this.watch(), 250);
  }

  get stateTimings(): number[] {
    return this.pacer.timings;
  }

  /** A state message arrived; it is applied with the next frame, at most one per frame. */
  protected receiveState(s: State, start: number): void {
    this.lastStateAt = performance.now();
    this.pacer.push(s, start);
    if (!this.reachable && this.connection.phase === "online") this.setReachable(true, "");
  }

  /** The link went quiet or broke: said at once, not after the next silence check. */
  protected linkLost(reason: string): void {
    this.pacer.drop();
    this.setReachable(false, reason);
  }

  private watch(): void {
    this.checkJobs();
    if (this.connection.phase === "login") return;
    const since = performance.now() - Math.max(this.lastStateAt, this.bornAt);
    if (since > SILENCE_MS && (this.reachable || this.lostReason === "")) {
      this.linkLost(this.lastStateAt ? `no state for over ${SILENCE_MS / 1000} s` : "no state yet");
    }
  }

  protected checkJobs(): void {}

  private setReachable(r: boolean, reason: string): void {
    const was = this.reachable;
    const announced = this.lostReason !== "";
    this.reachable = r;
    this.lostReason = r ? "" : reason;
    // A loss is announced once; the page starts unreachable but says nothing until it is late.
    if (was === r && (r || announced)) return;
    for (const l of this.reachableListeners) l(r, reason);
  }

  onReachable(l: (r: boolean, why: string) => void): void {
    this.reachableListeners.push(l);
  }

  /** While the stage computer cannot be reached only reads go out; a change is refused here. */
  protected refuseOffline(method: string, request: object): Reply | null {
    if (this.reachable || isReadOnly(method)) return null;
    return this.answer(request, OFFLINE_ERROR);
  }

  /** A refusal made here, without asking the stage computer: shown as traffic like any reply. */
  protected answer(request: object, error: string): Reply {
    const reply = { id: (request as { id: number }).id, ok: false, error };
    this.traffic(request, reply);
    return reply;
  }

  protected newId(): number {
    this.lastId = nextRequestId(this.lastId);
    while (this.waiters.has(this.lastId)) this.lastId = nextRequestId(this.lastId);
    return this.lastId;
  }
  protected setConnection(c: ConnectionState): void {
    this.connection = c;
    for (const l of this.connectionListeners) l(c);
  }
  protected traffic(q: object, r: Reply): void {
    for (const l of this.trafficListeners) l(q, r);
  }
  onState(l: (s: State) => void): void {
    this.stateListeners.push(l);
  }
  onConnection(l: (c: ConnectionState) => void): void {
    this.connectionListeners.push(l);
    l(this.connection);
  }
  onTraffic(l: (q: object, r: Reply) => void): void {
    this.trafficListeners.push(l);
  }
  abstract call(method: string, params?: object, options?: CallOptions): Promise<Reply>;
  login(_password: string): Promise<Reply> {
    return Promise.resolve({ id: 0, ok: true, result: {} });
  }
  logout(): void {}
}
