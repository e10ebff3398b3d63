// How long ago something happened, in the short words the feed and the
// integration cards use.

/** "just now", "{n}m ago", "{n}h ago", "{n}d ago"; `null` beyond a week or in the future. */
export function shortAge(tsSeconds: number, nowMs: number = Date.now()): string | null {
  const seconds = nowMs / 1000 - tsSeconds;
  if (seconds < 0) return null;
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  if (seconds < 7 * 86400) return `${Math.floor(seconds / 86400)}d ago`;
  return null;
}

/** A feed item's age: the short form, else the locale's date (with the time when in the future). */
export function itemAge(tsSeconds: number | null | undefined, nowMs: number = Date.now()): string {
  if (typeof tsSeconds !== 'number' || !Number.isFinite(tsSeconds)) return '';
  const d = new Date(tsSeconds * 1000);
  if (tsSeconds * 1000 > nowMs) return d.toLocaleString();
  return shortAge(tsSeconds, nowMs) ?? d.toLocaleDateString();
}

/** An integration's last sync: "never", or the short form (days beyond a week too). */
export function syncAge(tsSeconds: number, nowMs: number = Date.now()): string {
  if (!(tsSeconds > 0)) return 'never';
  const short = shortAge(tsSeconds, nowMs);
  if (short !== null) return short;
  const seconds = nowMs / 1000 - tsSeconds;
  return seconds < 0 ? 'just now' : `${Math.floor(seconds / 86400)}d ago`;
}
