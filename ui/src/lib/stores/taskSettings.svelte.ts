// The Tasks section of the settings: the capture mode and the task tags live
// in the settings store's "tags" group (saved with the others); the execution
// mode is sent at once. A group that did not load is shown as such and never
// written.
import { errorText } from '../api/backend';
import { writeExecution } from '../api/tasks';
import { settings } from './settings.svelte';

export type CaptureMode = 'strict' | 'eager';

/** "a, b ,, c" → ["a", "b", "c"]. */
export function splitTags(text: string): string[] {
  return text
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

class TaskSettings {
  executionError = $state('');

  /** The task tags the board knows (the settings' saved list). */
  get taskTags(): string[] {
    const tags = settings.config.tags?.tags;
    return Array.isArray(tags) ? tags.filter((t): t is string => typeof t === 'string') : [];
  }

  get tagsLoaded(): boolean {
    return settings.config.tags !== undefined;
  }

  get captureMode(): CaptureMode {
    return settings.config.tags?.capture_mode === 'eager' ? 'eager' : 'strict';
  }

  setCaptureMode(mode: CaptureMode): void {
    const group = settings.config.tags;
    if (!group) return;
    group.capture_mode = mode;
    settings.scheduleSave();
  }

  setTagsText(text: string): void {
    const group = settings.config.tags;
    if (!group) return;
    group.tags = splitTags(text);
    settings.scheduleSave();
  }

  get executionLoaded(): boolean {
    return typeof settings.config.execution?.dry_run === 'boolean';
  }

  get live(): boolean {
    return settings.config.execution?.dry_run === false;
  }

  /** Sends the mode at once; a failure puts the old value back and says why. */
  async setLive(live: boolean): Promise<void> {
    const group = settings.config.execution;
    if (!group) return;
    const before = group.dry_run;
    group.dry_run = !live;
    this.executionError = '';
    try {
      await writeExecution(!live);
    } catch (err) {
      group.dry_run = before;
      this.executionError = errorText(err);
    }
  }
}

export const taskSettings = new TaskSettings();
