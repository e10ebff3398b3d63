// The settings store: loads the backend's configuration groups and saves them
// all, 500 ms after the last edit. The sections edit `config` and call
// `scheduleSave`.
import { toError } from '../api/backend';
import { readGroup, writeGroup, type GroupName } from '../api/settings';

/** The settings screen's sections; their titles and components are in components/settings/sections.ts. */
export type SectionId =
  | 'provider'
  | 'storage'
  | 'people'
  | 'triggers'
  | 'shortcuts'
  | 'tasks'
  | 'mcp'
  | 'integrations'
  | 'updates'
  | 'backup'
  | 'prompts'
  | 'diagnostics';

export const SAVE_DELAY_MS = 500;

type Config = Record<string, unknown>;
export type { GroupName };

const STORAGE_KEYS = [
  'save_transcripts',
  'save_recordings',
  'auto_summarize_sessions',
  'auto_record_calendar',
  'diarization_enabled',
  'diarization_auto',
  'diarization_max_speakers',
  'diarization_embedding_model',
  'working_hours_start',
  'working_hours_end',
  'auto_briefing_enabled',
  'auto_briefing_interval_hours',
  'session_summary_max_tokens',
  'session_ask_max_tokens',
  'recording_silence_gap_minutes',
  'recording_max_block_minutes',
  'trash_retention_days',
  'whisper_model',
  'stt_engine',
  'openai_transcription_model',
  'cloud_audio_enabled',
  'diarization_engine',
  'parakeet_model',
];
const LLM_KEYS = [
  'provider',
  'model',
  'base_url',
  'api_key_env',
  'engine_context_length',
  'disable_thinking',
  'managed_local',
  'profiles',
];
const TRIGGER_KEYS = ['enabled', 'user_names', 'question_alerts_enabled', 'rules'];

function pick(cfg: Config | undefined, keys: string[]): Config {
  const out: Config = {};
  for (const k of keys) if (cfg && k in cfg) out[k] = cfg[k];
  return out;
}

function isObject(v: unknown): v is Config {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function text(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

/** The body of each group's PUT, in save order; null leaves the group out. */
const WRITERS: Array<[GroupName, (cfg: Config | undefined) => Config | null]> = [
  ['llm', (c) => (c ? pick(c, LLM_KEYS) : null)],
  ['storage', (c) => (c ? pick(c, STORAGE_KEYS) : null)],
  [
    'prompts',
    (c) => {
      const list = c?.prompts;
      if (!Array.isArray(list)) return null;
      const prompts: Record<string, string> = {};
      for (const p of list) {
        if (isObject(p) && typeof p.id === 'string') prompts[p.id] = text(p.override);
      }
      return { prompts };
    },
  ],
  ['triggers', (c) => (c ? pick(c, TRIGGER_KEYS) : null)],
  [
    'mcp',
    (c) => {
      if (!c) return null;
      const servers = Array.isArray(c.servers) ? c.servers.filter(isObject) : [];
      return {
        servers: servers.filter((s) => text(s.name) || text(s.command) || text(s.url)),
      };
    },
  ],
  [
    'tags',
    (c) => {
      if (!c) return null;
      const tags = Array.isArray(c.tags) ? c.tags.map(text).filter((t) => t !== '') : [];
      return { tags, capture_mode: c.capture_mode === 'eager' ? 'eager' : 'strict' };
    },
  ],
];

class Settings {
  category = $state<SectionId>('provider');
  saveStatus = $state('');
  saveFailed = $state(false);
  config = $state<Partial<Record<GroupName, Config>>>({});
  loaded = $state(false);
  #timer: ReturnType<typeof setTimeout> | null = null;

  async #read(group: GroupName): Promise<void> {
    try {
      this.config[group] = await readGroup(group);
    } catch {
      // the defaults stand
    }
  }

  /** The provider first, then every other group at once; failures keep the defaults. */
  async load(): Promise<void> {
    await this.#read('llm');
    await Promise.all(
      (['storage', 'triggers', 'tags', 'mcp', 'prompts', 'execution'] as GroupName[]).map((g) =>
        this.#read(g),
      ),
    );
    this.loaded = true;
  }

  /** Edits before the first complete load save nothing. */
  scheduleSave(): void {
    if (!this.loaded) return;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.saveAll();
    }, SAVE_DELAY_MS);
  }

  get savePending(): boolean {
    return this.#timer !== null;
  }

  async saveAll(): Promise<boolean> {
    this.saveStatus = 'Saving…';
    try {
      for (const [group, write] of WRITERS) {
        const body = write(this.config[group]);
        if (body !== null) await writeGroup(group, body);
      }
      this.saveStatus = 'Saved ✓';
      this.saveFailed = false;
      return true;
    } catch (err) {
      console.warn('settings save failed:', toError(err).message);
      this.saveStatus = 'Save failed';
      this.saveFailed = true;
      return false;
    }
  }

  /** Leaving the settings: a pending save runs now instead of being dropped. */
  async leave(): Promise<void> {
    if (this.#timer === null) return;
    clearTimeout(this.#timer);
    this.#timer = null;
    await this.saveAll();
  }
}

export const settings = new Settings();
