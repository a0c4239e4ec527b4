// Which methods only read, and which only the stage computer's own window may call.

/** Methods that change nothing: the only ones sent while the stage computer cannot be reached. */
export const READ_ONLY = new Set([
  "capabilities",
  "getVstParameters",
  "status",
  "getControlState",
]);

/** Methods the LAN page never sends: they need the stage computer's own screen and disks. */
export const LOCAL_ONLY = new Set([
  "applySession",
  "startAudio",
  "stopAudio",
  "loadPlayback",
  "loadSession",
  "unloadPlayback",
  "saveSession",
  "showVstEditor",
  "configureRemote",
]);

export const LOCAL_COMPUTER_ERROR = "This operation requires the local computer";

/** Whether a method only reads: everything else changes the stage computer's state. */
export function isReadOnly(method: string): boolean {
  return READ_ONLY.has(method);
}

export function isLocalOnly(method: string): boolean {
  return LOCAL_ONLY.has(method);
}
