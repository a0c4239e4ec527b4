// The LAN login's token, kept for the browser tab so a reload does not ask for the password.
// Storage can be refused (private browsing): the token then lives for this page only.

const TOKEN_KEY = "ruvi.token";

function guarded<T>(use: (s: Storage) => T, otherwise: T): T {
  try {
    return use(sessionStorage);
  } catch {
    return otherwise;
  }
}

export function storedToken(): string | null {
  return guarded((s) => s.getItem(TOKEN_KEY), null);
}

export function storeToken(token: string): void {
  guarded((s) => s.setItem(TOKEN_KEY, token), undefined);
}

export function forgetToken(): void {
  guarded((s) => s.removeItem(TOKEN_KEY), undefined);
}
