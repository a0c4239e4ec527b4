// The LAN's last resort when the WebSocket keeps failing: ask for the state over HTTP, four
// times a second, until the socket comes back.

export class Poller {
  private timer: number | undefined;
  private on = false;

  /** `tick` fetches one state and says whether it answered. */
  constructor(private readonly tick: () => Promise<boolean>, private readonly answered: () => void) {}

  get active(): boolean {
    return this.on;
  }

  start(): void {
    if (this.on) return;
    this.on = true;
    const step = async () => {
      if (!this.on) return;
      const ok = await this.tick();
      if (ok && this.on) this.answered();
      if (this.on) this.timer = window.setTimeout(step, 250);
    };
    void step();
  }

  stop(): void {
    this.on = false;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}
