// The LAN's plain HTTP requests: login, one call, one state poll.

export type HttpAnswer = { status: number; body: any };

export async function postJson(path: string, body: object, token?: string): Promise<HttpAnswer> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(path, { method: "POST", headers, body: JSON.stringify(body), cache: "no-store" });
  return { status: res.status, body: await res.json().catch(() => null) };
}

export async function getJson(path: string, token: string): Promise<HttpAnswer> {
  const res = await fetch(path, { headers: { Authorization: `Bearer ${token}` }, cache: "no-store" });
  return { status: res.status, body: await res.json().catch(() => null) };
}
