// Whether the mix still is the current scene: a recall sets, strip by strip, the fields of every
// group that is not safe; once any of them differs from the scene, the scene is marked changed.

import type { UiDocument } from "./rules";

const GROUPS: Record<string, readonly string[]> = {
  names: ["name", "color", "icon"],
  levels: ["level", "pan", "mute", "solo", "arm"],
  processing: ["stripProcessing", "trim", "polarity", "delay", "hpfEnabled", "hpf", "eqEnabled", "eq", "gateEnabled",
    "gateThreshold", "compEnabled", "threshold", "ratio", "attack", "release", "knee", "makeup"],
  routing: ["source", "sourceType", "sourcePorts", "outputPorts", "fileId", "fileChannels", "lr", "groups", "members", "sends"],
  fx: ["inserts"],
};
const LISTS = ["channels", "aux", "groups", "matrices", "returns", "dcas"] as const;
const SINGLES = ["master", "mono", "monitor"] as const;

function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  return ka.length === kb.length && ka.every((k) => same((a as any)[k], (b as any)[k]));
}

/** The groups (levels, processing, routing, fx, names) in which the mix differs from its current scene. */
export function sceneChanges(ui: UiDocument | null | undefined): string[] {
  const scene = ui?.scenes?.find((s) => s.id === ui.currentScene);
  const snap = scene?.snapshot as Record<string, any> | undefined;
  if (!ui || !snap || typeof snap !== "object") return [];
  const safe = ui.safe ?? { levels: false, processing: false, routing: false, fx: false };
  const pairs: [any, any][] = [];
  for (const list of LISTS) {
    const stored: any[] = Array.isArray(snap[list]) ? snap[list] : [];
    for (const strip of (ui[list] as any[] | undefined) ?? []) {
      const match = [...stored].reverse().find((x) => x?.id === strip?.id);
      if (match) pairs.push([strip, match]);
    }
  }
  for (const one of SINGLES) if (ui[one] && snap[one]) pairs.push([ui[one], snap[one]]);
  const changed: string[] = [];
  for (const [group, fields] of Object.entries(GROUPS)) {
    if ((safe as Record<string, boolean>)[group] === true) continue;
    const differs = pairs.some(([now, then]) => fields.some((f) => f in then && !same(now[f], then[f])))
      || (group === "fx" && "fx" in snap && !same(ui.fx, snap.fx));
    if (differs) changed.push(group);
  }
  return changed;
}
