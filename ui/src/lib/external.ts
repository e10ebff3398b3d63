// Links that leave the page: the system opens them (opener plugin), never the
// webview itself.
import { errorText } from './api/errors';
import { insideShell, openUrl } from './shell';

const SCHEMES = ['http://', 'https://', 'mailto:', 'message:', 'x-apple.systempreferences:'];

export function isExternalUrl(url: string): boolean {
  const lower = url.toLowerCase();
  return SCHEMES.some((s) => lower.startsWith(s));
}

/** Links an item carries (a task's source, a result's page, a digest item): web pages and mail messages. */
export function isItemLink(url: unknown): url is string {
  return typeof url === 'string' && /^(https?:\/\/|message:)/i.test(url);
}

/** Opens the URL outside the page; any other kind of address is ignored. */
export async function openExternal(url: string): Promise<void> {
  if (typeof url !== 'string' || !isExternalUrl(url)) return;
  if (insideShell()) {
    await openUrl(url);
  } else {
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}

export const SUPPORT_ADDRESS = 'support@velmar.app';

/** A pre-filled e-mail to the support address. */
export function mailLink(subject: string, body: string): string {
  return (
    `mailto:${SUPPORT_ADDRESS}?subject=${encodeURIComponent(`[Velmar] ${subject}`)}` +
    `&body=${encodeURIComponent(body)}`
  );
}

/**
 * `openExternal` for a link the user clicked: '' once it opened, else the text
 * to show beside the link (the screen clears it when the next open succeeds).
 */
export async function openLink(url: string): Promise<string> {
  try {
    await openExternal(url);
    return '';
  } catch (err) {
    return `Couldn't open the link: ${errorText(err)}`;
  }
}
