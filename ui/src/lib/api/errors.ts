// The one text a failure is shown with, on every screen.
import { toError } from '../shell';

/** The text to show a user: the backend's `detail` when its answer has one. */
export function errorText(error: unknown): string {
  const message = toError(error).message;
  const m = /^\d{3}\s+([\s\S]*)$/.exec(message);
  if (m) {
    try {
      const parsed: unknown = JSON.parse(m[1]);
      if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
        const detail = (parsed as { detail?: unknown }).detail;
        if (typeof detail === 'string') return detail;
      }
    } catch {
      // not JSON: the message as it is
    }
  }
  return message;
}
