// What a row of a windowed list shows as text, for find in page to search the
// rows that are not drawn (see ./findSources). A drawn row is searched in the
// page itself, so these need only follow what a row shows at rest.
import { flaws } from './api/schema';
import type { Session } from './api/sessions';
import type { Task } from './api/tasks';
import { sessionTags, sessionTitle } from './sessionsText';
import { DRY_RUN_NOTE, resultView } from './stores/taskBoard';
import { isItemLink } from './external';

function flawText(row: unknown): string[] {
  const keys = flaws(row);
  return keys.length ? [`Some details couldn't be read (${keys.join(', ')})`] : [];
}

export function sessionFindTexts(s: Session): string[] {
  return [sessionTitle(s), sessionTags(s), ...flawText(s)];
}

const ACTIONS: Record<string, string[]> = {
  pending: ['Approve', 'Delete', 'Edit'],
  approved: ['Execute', 'Edit', 'Unapprove', 'Delete'],
  failed: ['Back to Pending', 'Delete'],
  rejected: ['Restore', 'Delete forever'],
};

export function taskFindTexts(t: Task): string[] {
  const out = [t.task ?? ''];
  const meta = [t.owner ? `Owner: ${t.owner}` : '', t.suggested_action ?? '']
    .filter(Boolean)
    .join(' · ');
  if (meta) out.push(meta);
  if (t.context) out.push(t.context);
  const unread = flaws(t);
  if (unread.length) out.push(`Some details of this to-do could not be read: ${unread.join(', ')}`);
  if (t.excerpt || (t.evidence ?? []).length) out.push('Show transcript');
  out.push(...(t.tags ?? []));
  const tool = t.suggested_tool && t.suggested_tool !== 'none' ? t.suggested_tool : '';
  if (tool) out.push(tool);
  if (t.status === 'failed') out.push('execution failed');
  if (isItemLink(t.link)) out.push('Open source');
  const result = resultView(t);
  if (result.kind === 'failed') out.push(result.text);
  else if (result.kind === 'real') {
    if (result.headline) out.push(result.headline);
    for (const [name, value] of result.fields) out.push(`${name}:`, value);
    if (result.url) out.push('Open');
    out.push('Raw response');
  } else if (result.kind === 'json') out.push(result.raw);
  if (t.execution_result?.dry_run && t.status === 'executed') out.push(DRY_RUN_NOTE, 'Reopen');
  out.push(...(ACTIONS[t.status ?? ''] ?? []));
  if (t.status === 'approved' && tool) {
    out.push(Object.keys(t.tool_arguments ?? {}).length ? 'Edit args' : 'Review args');
  }
  if (t.status === 'failed') {
    out.push(t.execution_result?.needs_auth ? 'Sign in & retry' : 'Retry');
  }
  return out;
}
