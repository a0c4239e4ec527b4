// What the page sees of its control link, the same in the desktop window and on the LAN.

export type Reply = { id: number; ok: boolean; result?: any; error?: string };
export type State = { revision: number; status: any; uiState?: any };
export type Link = "desktop" | "lan";
export type ConnectionState =
  | { phase: "login"; message?: string }
  | { phase: "connecting"; message?: string }
  | { phase: "online"; transport: "bridge" | "websocket" | "polling" }
  | { phase: "offline"; message: string };

export interface CallOptions {
  /** Called when the method started a background job; the promise settles with its outcome. */
  onPending?: (job: { jobId: number; method: string }) => void;
}

export interface RuviBridge {
  readonly link: Link;
  call(method: string, params?: object, options?: CallOptions): Promise<Reply>;
  login(password: string): Promise<Reply>;
  logout(): void;
  onState(listener: (state: State) => void): void;
  onConnection(listener: (c: ConnectionState) => void): void;
  onTraffic(listener: (request: object, reply: Reply) => void): void;
  readonly connection: ConnectionState;
  /** Milliseconds spent on each of the last state messages (parse and apply), newest last. */
  readonly stateTimings: number[];
  /** performance.now() of the last state message. */
  readonly lastStateAt: number;
  /** True while states arrive: the link is up and the stage computer answers. */
  readonly reachable: boolean;
  /** Called when the stage computer stops or starts being reachable, with the reason it is not. */
  onReachable(listener: (reachable: boolean, reason: string) => void): void;
  /** How long a waited-for job may go without any word in the state before it gives up. */
  jobTimeoutMs: number;
}

/** One request in flight: who waits for it and what was asked. */
export type Waiter = { resolve: (r: Reply) => void; options?: CallOptions; request: object };
