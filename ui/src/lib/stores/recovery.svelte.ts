// The recovery screen's state and actions. One action runs at a time; a
// failure shows its message and reloads the information. Once the screen is
// gone (a retry replaces it), a late answer or read is not applied.
import { insideShell, invoke } from '../shell';
import { errorText } from '../api/backend';
import { Actions, type Touch } from '../api/actions.svelte';
import { NewestWins, STALE } from '../api/newest';
import { log } from '../log/frontendLog';

export interface LogTail {
  name: string;
  path: string;
  tail: string;
  present: boolean;
}

export interface RecoveryInfo {
  log_dir: string;
  config_dir: string;
  backend_alive: boolean;
  launch: string | null;
  app_version: string;
  logs: LogTail[];
}

export interface ResetResult {
  backup: string | null;
  removed: string[];
}

export type RecoveryAction = '' | 'retry' | 'restart' | 'reset';
const ACTIONS = ['retry', 'restart', 'reset'] as const;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function checkRecoveryInfo(v: unknown): RecoveryInfo {
  if (
    !isObject(v) ||
    typeof v.log_dir !== 'string' ||
    typeof v.config_dir !== 'string' ||
    typeof v.backend_alive !== 'boolean' ||
    !Array.isArray(v.logs)
  ) {
    throw new Error('malformed recovery information');
  }
  const logs: LogTail[] = v.logs.filter(isObject).map((l) => ({
    name: typeof l.name === 'string' ? l.name : '',
    path: typeof l.path === 'string' ? l.path : '',
    tail: typeof l.tail === 'string' ? l.tail : '',
    present: l.present === true,
  }));
  return {
    log_dir: v.log_dir,
    config_dir: v.config_dir,
    backend_alive: v.backend_alive,
    launch: typeof v.launch === 'string' ? v.launch : null,
    app_version: typeof v.app_version === 'string' ? v.app_version : '',
    logs,
  };
}

/** The first log with something to read, else the first. */
export function firstReadableLog(logs: LogTail[]): number {
  const i = logs.findIndex((l) => l.present && l.tail.trim() !== '');
  return i < 0 ? 0 : i;
}

/** Kept across screens: a failed retry after a reset shows a new screen. */
const lastReset = $state<{ result: ResetResult | null }>({ result: null });

export class RecoveryModel {
  info = $state<RecoveryInfo | null>(null);
  selected = $state(0);
  error = $state('');
  readonly acts = new Actions();
  #reads = new NewestWins();
  /** An action's failure reloads the information (its success replaces the screen). */
  #info: Touch = { guard: this.#reads, read: () => this.load(30) };
  #gone = false;
  #retry: () => Promise<void>;

  constructor(retry: () => Promise<void>) {
    this.#retry = retry;
  }

  /** The action running, if any. */
  get action(): RecoveryAction {
    return ACTIONS.find((a) => this.acts.pending(a)) ?? '';
  }

  get resetResult(): ResetResult | null {
    return lastReset.result;
  }

  async load(lines = 30): Promise<void> {
    if (!insideShell() || this.#gone) return;
    const first = this.info === null;
    try {
      const info = await this.#reads.run(async () =>
        checkRecoveryInfo(await invoke('recovery_info', { lines })),
      );
      if (info === STALE) return;
      this.info = info;
      if (first || this.selected >= info.logs.length) this.selected = firstReadableLog(info.logs);
    } catch (err) {
      this.error = errorText(err);
    }
  }

  /** The screen went away: answers still on their way are dropped. */
  dispose(): void {
    this.#gone = true;
    this.acts.cancel(() => true);
    this.#reads.drop();
  }

  async #run(action: Exclude<RecoveryAction, ''>, work: () => Promise<void>): Promise<void> {
    if (this.#gone || this.action) return;
    this.error = '';
    await this.acts.run(action, work, {
      touches: [this.#info],
      failed: (err) => (this.error = errorText(err)),
    });
  }

  retry(): Promise<void> {
    return this.#run('retry', async () => {
      if (insideShell()) {
        const now = checkRecoveryInfo(await invoke('recovery_info', { lines: 1 }));
        if (!now.backend_alive) {
          log('recovery_restart_backend', { auto: true }, 'warn');
          await invoke('restart_backend');
        }
      }
      await this.#retry();
    });
  }

  restartBackend(): Promise<void> {
    return this.#run('restart', async () => {
      log('recovery_restart_backend', { auto: false }, 'warn');
      await invoke('restart_backend');
      await this.#retry();
    });
  }

  resetSettings(): Promise<void> {
    return this.#run('reset', async () => {
      const answer = await invoke<unknown>('reset_app_config');
      const a = isObject(answer) ? answer : {};
      lastReset.result = {
        backup: typeof a.backup === 'string' ? a.backup : null,
        removed: Array.isArray(a.removed) ? a.removed.filter((x) => typeof x === 'string') : [],
      };
      log('recovery_config_reset', {}, 'warn');
      await invoke('restart_backend');
      await this.#retry();
    });
  }
}
