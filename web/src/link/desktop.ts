// The desktop link: requests and events as window messages to and from the bridge the program
// injects into the page's web view.

import { BridgeBase } from "./base";
import { pendingJob } from "./jobs";
import type { CallOptions, Reply, State } from "./types";

export class DesktopBridge extends BridgeBase {
  readonly link = "desktop" as const;
  constructor() {
    super();
    window.addEventListener("message", (e) => {
      if (e.source !== window || !e.data || typeof e.data.text !== "string") return;
      const kind = e.data.ruviBridge;
      if (kind !== "reply" && kind !== "event") return;
      const start = performance.now();
      let msg: any;
      try {
        msg = JSON.parse(e.data.text);
      } catch {
        return;
      }
      if (kind === "event") {
        if (msg && msg.event === "status" && msg.result && typeof msg.result === "object") {
          if (this.connection.phase !== "online") this.setConnection({ phase: "online", transport: "bridge" });
          this.receiveState(msg.result as State, start);
        }
        return;
      }
      this.onReply(msg as Reply);
    });
    this.setConnection({ phase: "connecting", message: "Waiting for the program" });
  }

  private onReply(reply: Reply): void {
    const w = this.waiters.get(reply.id);
    if (!w) {
      // A request the bridge could not read comes back under id 0: show it to the oldest caller.
      if (reply.id === 0) this.traffic({ id: 0 }, reply);
      return;
    }
    const job = pendingJob(reply);
    if (job) {
      w.options?.onPending?.(job);
      return; // the job's own reply follows under the same id
    }
    this.waiters.delete(reply.id);
    this.traffic(w.request, reply);
    w.resolve(reply);
  }

  call(method: string, params: object = {}, options?: CallOptions): Promise<Reply> {
    const id = this.newId();
    const request = { id, method, params };
    const refused = this.refuseOffline(method, request);
    if (refused) return Promise.resolve(refused);
    return new Promise((resolve) => {
      this.waiters.set(id, { resolve, options, request });
      window.postMessage({ ruviBridge: "request", text: JSON.stringify(request) }, location.origin);
    });
  }
}
