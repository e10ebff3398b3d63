// The system's privacy settings page for a permission, when this desktop has
// one that the opener may open. The Linux desktops this build runs on have no
// such address (each desktop keeps its own settings tool), so the dialogs say
// where to look instead of offering a button that would do nothing.
import { isExternalUrl } from './external';

export type PermissionKind = 'mic' | 'system';

const ADDRESSES: Partial<Record<PermissionKind, string>> = {};

export function privacySettingsUrl(kind: PermissionKind): string | null {
  const url = ADDRESSES[kind];
  return url && isExternalUrl(url) ? url : null;
}
