// One control link for both places the page runs: inside the program's web view (the desktop
// bridge) and in a browser on the LAN. The page sees the same calls and the same state either way.

import { DesktopBridge } from "./desktop";
import { LanBridge } from "./lan";
import type { RuviBridge } from "./types";

export type { CallOptions, ConnectionState, Link, Reply, RuviBridge, State } from "./types";
export { LOCAL_COMPUTER_ERROR, isLocalOnly, isReadOnly } from "./methods";
export { SILENCE_MS } from "./base";

declare global {
  interface Window {
    RuviBridge?: RuviBridge;
  }
}

/** The page's link, made once: the program's bridge marks the document before the page runs. */
export function createBridge(): RuviBridge {
  if (!window.RuviBridge) {
    window.RuviBridge = document.documentElement.getAttribute("data-ruvi-bridge") === "1" ? new DesktopBridge() : new LanBridge();
  }
  return window.RuviBridge;
}
