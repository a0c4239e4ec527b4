// The LAN link: login over HTTP for a token, then a WebSocket with rpc replies by id and state
// pushes, retried with a growing delay and carried by HTTP polling while it keeps failing.

import { BridgeBase } from "./base";
import { getJson, postJson, type HttpAnswer } from "./http";
import { JobBook, pendingJob } from "./jobs";
import { LOCAL_COMPUTER_ERROR, isLocalOnly } from "./methods";
import { Poller } from "./polling";
import { forgetToken, storeToken, storedToken } from "./token";
import type { CallOptions, Reply, State } from "./types";

/** The wait before the next try of the socket after `failures` failed ones. */
export function retryDelayMs(failures: number): number {
  return Math.min(8000, 500 * 2 ** Math.min(failures - 1, 4));
}

export class LanBridge extends BridgeBase {
  readonly link = "lan" as const;
  private token: string | null = storedToken();
  private ws: WebSocket | null = null;
  private authenticated = false;
  private failures = 0;
  private retryTimer: number | undefined;
  private revision = 0;
  private lastUi: any = undefined;
  private readonly jobs = new JobBook((q, r) => this.traffic(q, r));
  private readonly poller = new Poller(
    async () => (await this.fetchEvents()) === "ok",
    () => this.setConnection({ phase: "online", transport: "polling" }),
  );
  private stopped = false;
  /** Whether the held token has worked: its refusal then means the stage computer restarted. */
  private tokenWorked = false;
  /** The link broke since the last state: the next state is the first after a reconnect. */
  private reconnecting = false;

  constructor() {
    super();
    if (this.token) this.open();
    else this.setConnection({ phase: "login" });
  }

  async login(password: string): Promise<Reply> {
    const refuse = (error: string): Reply => {
      this.setConnection({ phase: "login", message: error });
      return { id: 0, ok: false, error };
    };
    if (password === "") return refuse("Enter the password");
    let res: HttpAnswer;
    try {
      res = await postJson("/api/login", { password });
    } catch (e) {
      return refuse(`Cannot reach the stage computer (${(e as Error).message})`);
    }
    if (res.status !== 200 || !res.body || typeof res.body.token !== "string") {
      return refuse(res.body && typeof res.body.error === "string" ? res.body.error : `HTTP ${res.status}`);
    }
    const { token, clientId, webSocket, transport, ...state } = res.body;
    void clientId; void webSocket; void transport;
    this.token = token;
    storeToken(token);
    this.stopped = false;
    this.failures = 0;
    this.tokenWorked = true;
    this.acceptState(state as State);
    this.open();
    return { id: 0, ok: true, result: state };
  }

  logout(): void {
    this.endSession("Logged out");
    this.setConnection({ phase: "login" });
  }

  private loginRequired(message: string): void {
    // A token that worked and is now refused: the server forgot it (a restart) or it expired.
    if (this.tokenWorked) message = `The stage computer restarted or the session ended (${message}). Log in again.`;
    this.tokenWorked = false;
    this.endSession(message);
    this.setConnection({ phase: "login", message });
  }

  /** Drops the token and the link; every caller still waiting is told why. */
  private endSession(why: string): void {
    this.stopped = true;
    this.token = null;
    forgetToken();
    this.closeSocket();
    this.poller.stop();
    for (const [id, w] of this.waiters) w.resolve({ id, ok: false, error: why });
    this.waiters.clear();
    this.jobs.failAll(why);
  }

  private acceptState(s: State, start = performance.now()): void {
    if (!s || typeof s.revision !== "number") return;
    this.revision = s.revision;
    if (s.uiState !== undefined) this.lastUi = s.uiState;
    else if (this.lastUi !== undefined) s = { ...s, uiState: this.lastUi };
    this.jobs.settleFrom(s, this.reconnecting);
    this.reconnecting = false;
    this.receiveState(s, start);
  }

  protected linkLost(reason: string): void {
    this.reconnecting = true;
    super.linkLost(reason);
  }

  protected checkJobs(): void {
    this.jobs.expire(this.jobTimeoutMs);
  }

  // ---- WebSocket ----

  private closeSocket(): void {
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.onmessage = null;
      this.ws.onerror = null;
      this.ws.close();
    }
    this.ws = null;
    this.authenticated = false;
  }

  private pollingCarries(): boolean {
    return this.poller.active && this.connection.phase === "online";
  }

  private open(): void {
    if (!this.token || this.stopped) return;
    this.closeSocket();
    // While polling carries the link, a new try of the socket does not make the page look offline.
    if (!this.pollingCarries()) {
      this.setConnection({ phase: "connecting", message: this.failures ? `Reconnecting (attempt ${this.failures + 1})` : undefined });
    }
    let ws: WebSocket;
    try {
      ws = new WebSocket(`ws://${location.host}/api/ruvi`);
    } catch {
      void this.socketLost(1006);
      return;
    }
    this.ws = ws;
    ws.onopen = () => ws.send(JSON.stringify({ type: "auth", token: this.token }));
    ws.onmessage = (e) => this.onSocketMessage(e.data);
    ws.onclose = (e) => void this.socketLost(e.code);
  }

  private onSocketMessage(text: unknown): void {
    if (typeof text !== "string") return;
    const start = performance.now();
    let msg: any;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg.type === "state") {
      this.acceptState(msg.state, start);
    } else if (msg.type === "authenticated") {
      this.authenticated = true;
      this.tokenWorked = true;
      this.failures = 0;
      this.poller.stop();
      this.setConnection({ phase: "online", transport: "websocket" });
    } else if (msg.type === "reply") {
      const { type, ...reply } = msg;
      void type;
      this.onReply(reply as Reply);
    }
  }

  private onReply(reply: Reply): void {
    const w = this.waiters.get(reply.id);
    if (!w) return;
    this.waiters.delete(reply.id);
    this.settleOrWatch(w.request, reply, w);
  }

  /** A reply that started a job waits for the job's outcome; any other one is the answer. */
  private settleOrWatch(request: object, reply: Reply, w: { resolve: (r: Reply) => void; options?: CallOptions }): void {
    const job = pendingJob(reply);
    if (job) {
      w.options?.onPending?.(job);
      this.jobs.watch(job, { ...w, request });
      return;
    }
    this.traffic(request, reply);
    w.resolve(reply);
  }

  private async socketLost(code: number): Promise<void> {
    const wasAuthenticated = this.authenticated;
    this.ws = null;
    this.authenticated = false;
    for (const [id, w] of this.waiters) w.resolve({ id, ok: false, error: "Connection lost; the request may not have run" });
    this.waiters.clear();
    if (this.stopped || !this.token) return;
    if (code === 1008) {
      // Refused authentication or an expired token: ask the server what it thinks of the token.
      const check = await this.fetchEvents();
      if (check === "login") return;
    }
    this.failures = wasAuthenticated ? 1 : this.failures + 1;
    // The socket closed and the retry failed too: the stage computer is gone, say so now.
    if (this.failures >= 2 && !this.pollingCarries()) this.linkLost("connection lost, the retry failed");
    if (this.failures >= 3) this.poller.start();
    const delay = retryDelayMs(this.failures);
    if (!this.poller.active) this.setConnection({ phase: "connecting", message: `Connection lost; retrying in ${Math.round(delay / 100) / 10} s` });
    this.retryTimer = window.setTimeout(() => this.open(), delay);
  }

  // ---- HTTP ----

  private async fetchEvents(): Promise<"ok" | "login" | "error"> {
    if (!this.token) return "login";
    try {
      const after = this.lastUi === undefined ? 0 : this.revision;
      const { status, body } = await getJson(`/api/events?after=${after}`, this.token);
      if (status === 401) {
        this.loginRequired(body && typeof body.error === "string" ? body.error : "Login required");
        return "login";
      }
      if (status !== 200 || !body) return "error";
      // The poll that answers is the link: online before its state, so that state counts.
      if (this.poller.active && !(this.connection.phase === "online" && this.connection.transport === "polling")) {
        this.setConnection({ phase: "online", transport: "polling" });
      }
      this.acceptState(body as State);
      return "ok";
    } catch {
      return "error";
    }
  }

  call(method: string, params: object = {}, options?: CallOptions): Promise<Reply> {
    const id = this.newId();
    const request = { id, method, params };
    if (isLocalOnly(method)) return Promise.resolve(this.answer(request, LOCAL_COMPUTER_ERROR));
    const refused = this.refuseOffline(method, request);
    if (refused) return Promise.resolve(refused);
    if (this.ws && this.authenticated && this.ws.readyState === WebSocket.OPEN) {
      return new Promise((resolve) => {
        this.waiters.set(id, { resolve, options, request });
        this.ws!.send(JSON.stringify({ type: "rpc", ...request }));
      });
    }
    if (!this.token) return Promise.resolve(this.answer(request, "Login required"));
    return this.callOverHttp(request, options);
  }

  private async callOverHttp(request: { id: number; method: string; params: object }, options?: CallOptions): Promise<Reply> {
    let reply: Reply;
    try {
      const res = await postJson("/api/rpc", request, this.token ?? undefined);
      if (res.status === 401) {
        this.loginRequired(res.body?.error ?? "Login required");
        reply = { id: request.id, ok: false, error: res.body?.error ?? "Login required" };
      } else if (res.status !== 200) {
        reply = { id: request.id, ok: false, error: res.body?.error ?? `HTTP ${res.status}` };
      } else {
        reply = res.body as Reply;
      }
    } catch (e) {
      reply = { id: request.id, ok: false, error: `Cannot reach the stage computer (${(e as Error).message})` };
    }
    return new Promise((resolve) => this.settleOrWatch(request, reply, { resolve, options }));
  }
}
