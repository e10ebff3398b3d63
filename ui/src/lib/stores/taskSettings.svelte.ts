// The Tasks section of the settings: the capture mode and the task tags live
// in the settings store's "tags" group (saved with the others); the execution
// mode is sent at once. A group that did not load is shown as such and never
// written.
import { Actions } from '../api/actions.svelte';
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

const LIVE = 'execution.dry_run';

class TaskSettings {
  readonly acts = new Actions();

  /** Why the last write of the mode failed (kept under its key). */
  get executionError(): string {
    return this.acts.error(LIVE) ?? '';
  }
  /** The mode before the current series of switch flips. */
  #before = true;

  /** The task tags the board knows (the settings' saved list). */
  get taskTags(): string[] {
    return settings.tags.loaded ? settings.tags.form.tags : [];
  }

  /** Why the section's settings did not load (with the backend's reason), or ''. */
  get loadError(): string {
    return settings.tags.loadError || settings.execution.loadError;
  }

  get tagsLoaded(): boolean {
    return settings.tags.loaded;
  }

  get captureMode(): CaptureMode {
    return settings.tags.form.captureMode === 'eager' ? 'eager' : 'strict';
  }

  setCaptureMode(mode: CaptureMode): void {
    if (!settings.tags.loaded) return;
    settings.tags.form.captureMode = mode;
    settings.scheduleSave();
  }

  setTagsText(text: string): void {
    if (!settings.tags.loaded) return;
    settings.tags.form.tags = splitTags(text);
    settings.scheduleSave();
  }

  get executionLoaded(): boolean {
    return settings.execution.loaded;
  }

  get live(): boolean {
    return settings.execution.loaded && !settings.execution.form.dryRun;
  }

  /** Whether a write of the mode is on its way. */
  get liveSaving(): boolean {
    return this.acts.pending(LIVE);
  }

  /**
   * Sends the mode at once. Quick flips are written one after another, the
   * last one winning, so the backend ends with what the switch shows; a
   * failure puts back what the backend last accepted and says why.
   */
  async setLive(live: boolean): Promise<void> {
    const group = settings.execution;
    if (!group.loaded) return;
    if (!this.liveSaving) this.#before = group.form.dryRun;
    group.form.dryRun = !live;
    group.noticeEdits();
    const write = this.acts.write(LIVE, !live, (act, dryRun) => writeExecution(act, dryRun), {
      failed: (_err, held) => {
        group.form.dryRun = held ? held.value : this.#before;
      },
    });
    settings.writing(write);
    await write;
  }
}

export const taskSettings = new TaskSettings();
