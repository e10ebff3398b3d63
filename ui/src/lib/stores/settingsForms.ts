// The settings groups as the sections edit them, and the conversions between
// that form and the backend's configuration. Plain functions, so the rules of
// what is read and what is written back are tested without a page.

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const bool = (v: unknown, fallback: boolean): boolean => (typeof v === 'boolean' ? v : fallback);
const textList = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];

/** Comma-separated text as a list of its trimmed, non-empty parts. */
export function splitCommas(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

// ---------------------------------------------------------------- storage

type NumberRule = { min?: number; max?: number; fallback: number; positive?: boolean };
type Kind = 'bool' | 'text' | NumberRule;

/** key, store field, default, how it is written. */
export const STORAGE_FIELDS = [
  ['save_transcripts', 'saveTranscripts', false, 'bool'],
  ['save_recordings', 'saveRecordings', false, 'bool'],
  ['auto_summarize_sessions', 'autoSummarizeSessions', false, 'bool'],
  ['auto_record_calendar', 'autoRecordCalendar', false, 'bool'],
  ['diarization_enabled', 'diarizationEnabled', false, 'bool'],
  ['diarization_auto', 'diarizationAuto', false, 'bool'],
  ['diarization_max_speakers', 'diarizationMaxSpeakers', 0, { min: 0, fallback: 0 }],
  ['diarization_embedding_model', 'diarizationEmbeddingModel', 'titanet_en', 'text'],
  ['working_hours_start', 'workingHoursStart', 9, { min: 0, max: 23, fallback: 0 }],
  ['working_hours_end', 'workingHoursEnd', 17, { min: 0, max: 23, fallback: 0 }],
  ['auto_briefing_enabled', 'autoBriefingEnabled', false, 'bool'],
  [
    'auto_briefing_interval_hours',
    'autoBriefingIntervalHours',
    1,
    { min: 1, max: 24, fallback: 1 },
  ],
  ['session_summary_max_tokens', 'summaryMaxTokens', 1200, { positive: true, fallback: 1200 }],
  ['session_ask_max_tokens', 'askMaxTokens', 1000, { positive: true, fallback: 1000 }],
  ['recording_silence_gap_minutes', 'silenceGapMinutes', 5, { positive: true, fallback: 5 }],
  ['recording_max_block_minutes', 'maxBlockMinutes', 60, { positive: true, fallback: 60 }],
  ['trash_retention_days', 'trashRetentionDays', 30, { min: 0, fallback: 0 }],
  ['whisper_model', 'whisperModel', 'small.en', 'text'],
  ['stt_engine', 'sttEngine', 'whisper', 'text'],
  ['openai_transcription_model', 'openaiTranscriptionModel', 'gpt-transcribe', 'text'],
  ['cloud_audio_enabled', 'cloudAudioEnabled', false, 'bool'],
  ['diarization_engine', 'diarizationEngine', 'local', 'text'],
  ['parakeet_model', 'parakeetModel', 'mlx-community/parakeet-tdt-0.6b-v3', 'text'],
] as const satisfies ReadonlyArray<readonly [string, string, boolean | number | string, Kind]>;

type Field = (typeof STORAGE_FIELDS)[number];
export type StorageForm = {
  -readonly [F in Field as F[1]]: F[2] extends boolean
    ? boolean
    : F[2] extends number
      ? number
      : string;
};

export function storageDefaults(): StorageForm {
  return Object.fromEntries(STORAGE_FIELDS.map(([, field, def]) => [field, def])) as StorageForm;
}

function writeNumber(value: unknown, rule: NumberRule): number {
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return rule.fallback;
  if (rule.positive) return n > 0 ? n : rule.fallback;
  return Math.min(rule.max ?? Infinity, Math.max(rule.min ?? -Infinity, n));
}

/** The backend's group as the form; an absent or mistyped key keeps its default. */
export function storageFromConfig(cfg: Obj): StorageForm {
  const out = storageDefaults() as Record<string, unknown>;
  for (const [key, field, def, kind] of STORAGE_FIELDS) {
    const v = cfg[key];
    if (kind === 'bool') out[field] = bool(v, def as boolean);
    else if (kind === 'text') out[field] = str(v, def as string);
    else out[field] = typeof v === 'number' && Number.isFinite(v) ? v : def;
  }
  return out as StorageForm;
}

export function storageToConfig(form: StorageForm): Obj {
  const f = form as Record<string, unknown>;
  const out: Obj = {};
  for (const [key, field, , kind] of STORAGE_FIELDS) {
    if (kind === 'bool') out[key] = f[field] === true;
    else if (kind === 'text') out[key] = String(f[field] ?? '');
    else out[key] = writeNumber(f[field], kind);
  }
  return out;
}

export const MAX_SPEAKERS = 20;

/** A refusal for a value that cannot be meant, or '' when it is fine. */
export function maxSpeakersProblem(n: number): string {
  return Number.isInteger(n) && n >= 0 && n <= MAX_SPEAKERS
    ? ''
    : `Max speakers must be a whole number from 0 to ${MAX_SPEAKERS}.`;
}

export function activeSpeechModel(f: StorageForm): string {
  if (f.sttEngine === 'parakeet') return f.parakeetModel;
  if (f.sttEngine === 'openai') return f.openaiTranscriptionModel;
  return f.whisperModel;
}

export const WHISPER_MODELS = [
  { value: 'base.en', label: 'base.en — fastest, least accurate (~75 MB)' },
  { value: 'small.en', label: 'small.en — balanced (default, ~460 MB)' },
  {
    value: 'medium.en',
    label: 'medium.en — more accurate (~1.5 GB) — too slow for live transcription',
  },
  {
    value: 'distil-large-v3',
    label: 'distil-large-v3 — most accurate (~1.5 GB) — too slow for live transcription',
  },
];
export const PARAKEET_MODELS = [
  {
    value: 'mlx-community/parakeet-tdt-0.6b-v3',
    label: 'parakeet-tdt-0.6b-v3 — multilingual, default (~2.5 GB)',
  },
  {
    value: 'mlx-community/parakeet-tdt-0.6b-v2',
    label: 'parakeet-tdt-0.6b-v2 — English only (~2.5 GB)',
  },
];

// ---------------------------------------------------------------- triggers

export interface TriggerRule {
  label: string;
  category: string | null;
  destination: 'notes' | 'tasks';
  enabled: boolean;
  phrases: string;
  prompt: string;
  promptDefault: string;
}

export interface TriggersForm {
  enabled: boolean;
  userNames: string;
  questionAlertsEnabled: boolean;
  rules: TriggerRule[];
}

export const triggersDefaults = (): TriggersForm => ({
  enabled: false,
  userNames: '',
  questionAlertsEnabled: true,
  rules: [],
});

export function triggersFromConfig(cfg: Obj): TriggersForm {
  const rules = Array.isArray(cfg.rules) ? cfg.rules.filter(isObj) : [];
  return {
    enabled: cfg.enabled === true,
    userNames: textList(cfg.user_names).join(', '),
    questionAlertsEnabled: cfg.question_alerts_enabled !== false,
    rules: rules.map((r) => ({
      label: str(r.label),
      category: typeof r.category === 'string' ? r.category : null,
      destination: r.destination === 'tasks' ? 'tasks' : 'notes',
      enabled: r.enabled !== false,
      phrases: textList(r.phrases).join(', '),
      prompt: str(r.prompt),
      promptDefault: str(r.prompt_default),
    })),
  };
}

/** A rule with an instruction but no label or phrases cannot fire: it stays in the form, unsent. */
export function ruleIncomplete(r: TriggerRule): boolean {
  return r.label.trim() === '' && splitCommas(r.phrases).length === 0 && r.prompt.trim() !== '';
}

export function triggersToConfig(form: TriggersForm): Obj {
  const rules = form.rules
    .filter((r) => r.label.trim() !== '' || splitCommas(r.phrases).length > 0)
    .map((r) => ({
      label: r.label.trim(),
      category: r.category,
      destination: r.destination,
      enabled: r.enabled,
      phrases: splitCommas(r.phrases),
      prompt: r.prompt.trim() === '' ? null : r.prompt.trim(),
    }));
  return {
    enabled: form.enabled,
    user_names: splitCommas(form.userNames),
    question_alerts_enabled: form.questionAlertsEnabled,
    rules,
  };
}

// ---------------------------------------------------------------- MCP servers

/** One "KEY=value" pair (environment or header), edited on its own row. */
export interface Pair {
  key: string;
  value: string;
}

export type DiscoverStatus = 'idle' | 'ok';
export type AuthStatus = 'none' | 'unchecked' | 'authenticated' | 'needs_auth' | 'authenticating';

export interface McpServer {
  id: string;
  name: string;
  transport: 'stdio' | 'http';
  command: string;
  /** One argument per entry, so a value with a comma or a blank survives. */
  args: string[];
  env: Pair[];
  url: string;
  headers: Pair[];
  enabled: boolean;
  discoverStatus: DiscoverStatus;
  tools: string[];
  authStatus: AuthStatus;
}

export interface McpForm {
  servers: McpServer[];
  tokenBackend: string;
}

export const mcpDefaults = (): McpForm => ({ servers: [], tokenBackend: 'keyring' });

function pairsFrom(v: unknown): Pair[] {
  if (!isObj(v)) return [];
  return Object.entries(v).map(([key, value]) => ({ key, value: str(value) }));
}

/** Rows with a key; the key trimmed, the value as typed but trimmed at its ends. */
export function pairsToMap(pairs: Pair[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const p of pairs) {
    const key = p.key.trim();
    if (key !== '') out[key] = p.value.trim();
  }
  return out;
}

/**
 * "A=1, B=x=y" as pairs: parts split on commas, each needing "=" after its
 * first character; the value is everything after the first "=".
 */
export function parsePairs(text: string): Pair[] {
  const out: Pair[] = [];
  for (const part of text.split(',')) {
    const at = part.indexOf('=');
    if (at < 1) continue;
    const key = part.slice(0, at).trim();
    if (key) out.push({ key, value: part.slice(at + 1).trim() });
  }
  return out;
}

export const newServer = (over: Partial<McpServer> = {}): McpServer => ({
  id: '',
  name: '',
  transport: 'stdio',
  command: '',
  args: [],
  env: [],
  url: '',
  headers: [],
  enabled: true,
  discoverStatus: 'idle',
  tools: [],
  authStatus: 'none',
  ...over,
});

/** A server configuration (as the backend or the registry gives it) as a row. */
export function serverFromConfig(
  s: Obj,
  tools: unknown = [],
  auth: unknown = undefined,
): McpServer {
  const toolNames = Array.isArray(tools)
    ? tools.map((t) => (isObj(t) ? str(t.name) : str(t))).filter((n) => n !== '')
    : [];
  return newServer({
    id: str(s.id),
    name: str(s.name),
    transport: s.transport === 'http' ? 'http' : 'stdio',
    command: str(s.command),
    args: textList(s.args),
    env: pairsFrom(s.env),
    url: str(s.url),
    headers: pairsFrom(s.headers),
    enabled: s.enabled !== false,
    tools: toolNames,
    // Tools the backend lists for the server were discovered (or brought by a sign-in).
    discoverStatus: toolNames.length > 0 ? 'ok' : 'idle',
    authStatus: auth === true ? 'authenticated' : auth === null ? 'unchecked' : 'none',
  });
}

export function mcpFromConfig(cfg: Obj): McpForm {
  const tools = isObj(cfg.tools) ? cfg.tools : {};
  const auth = isObj(cfg.authenticated) ? cfg.authenticated : {};
  const servers = Array.isArray(cfg.servers) ? cfg.servers.filter(isObj) : [];
  return {
    servers: servers.map((s) => serverFromConfig(s, tools[str(s.id)], auth[str(s.id)])),
    tokenBackend: str(cfg.token_backend, 'keyring'),
  };
}

/** The id a server without one gets: lower-case letters, digits and "-" only. */
export function slugId(name: string): string {
  const slug = name
    .trim()
    .toLowerCase()
    .replace(/\s+/g, '-')
    .replace(/[^a-z0-9-]/g, '')
    .replace(/-+/g, '-')
    .replace(/^-|-$/g, '');
  return slug || 'server';
}

/** The row's id: its stored one, else its name's slug with "-2", "-3"... when taken. */
export function serverId(s: McpServer, taken: Iterable<string> = []): string {
  if (s.id) return s.id;
  const used = new Set(taken);
  const base = slugId(s.name);
  let id = base;
  for (let n = 2; used.has(id); n++) id = `${base}-${n}`;
  return id;
}

export function serverToConfig(s: McpServer, id = serverId(s)): Obj {
  const stdio = s.transport === 'stdio';
  return {
    id,
    name: s.name.trim(),
    transport: s.transport,
    command: stdio ? s.command.trim() || null : null,
    args: stdio ? s.args.map((a) => a.trim()).filter((a) => a !== '') : [],
    env: stdio ? pairsToMap(s.env) : {},
    url: stdio ? null : s.url.trim() || null,
    headers: stdio ? {} : pairsToMap(s.headers),
    enabled: s.enabled,
  };
}

const hasContent = (s: McpServer) =>
  s.name.trim() !== '' || s.command.trim() !== '' || s.url.trim() !== '';

/** The servers to save (those with a name, command or URL); computed ids are written back. */
export function mcpToConfig(form: McpForm): Obj {
  const used = new Set(form.servers.filter((s) => s.id).map((s) => s.id));
  const servers: Obj[] = [];
  for (const s of form.servers) {
    if (!hasContent(s)) continue;
    if (!s.id) {
      s.id = serverId(s, used);
      used.add(s.id);
    }
    servers.push(serverToConfig(s));
  }
  return { servers };
}

/** Who publishes a registry entry, from the first part of its name. */
export function publisher(name: string): string {
  const head = name.split('/')[0];
  if (head.includes('.')) {
    if (head.startsWith('io.github.'))
      return `${head.slice('io.github.'.length)} (GitHub-verified)`;
    return `${head.split('.').reverse().join('.')} (domain-verified)`;
  }
  return 'publisher unknown';
}

/** Only web addresses are ever opened from registry data. */
export function webLink(url: unknown): string {
  return typeof url === 'string' && /^https?:\/\//i.test(url.trim()) ? url.trim() : '';
}

// ---------------------------------------------------------------- prompts

export interface Prompt {
  id: string;
  group: string;
  label: string;
  description: string;
  default: string;
  text: string;
  placeholders: Array<{ token: string; hint: string }>;
  lockedPrefix: string;
  lockedSuffix: string;
}

export function promptsFromConfig(cfg: Obj): Prompt[] {
  const list = Array.isArray(cfg.prompts) ? cfg.prompts.filter(isObj) : [];
  return list
    .filter((p) => typeof p.id === 'string' && p.id !== '')
    .map((p) => {
      const def = str(p.default);
      const override = str(p.override);
      return {
        id: str(p.id),
        group: str(p.group),
        label: str(p.label, str(p.id)),
        description: str(p.description),
        default: def,
        text: override || def,
        placeholders: (Array.isArray(p.placeholders) ? p.placeholders.filter(isObj) : []).map(
          (x) => ({ token: str(x.token), hint: str(x.hint) }),
        ),
        lockedPrefix: str(p.locked_prefix),
        lockedSuffix: str(p.locked_suffix),
      };
    });
}

export const promptOverridden = (p: Prompt) => p.text.trim() !== p.default.trim();

export function promptsToConfig(prompts: Prompt[]): Obj {
  const out: Record<string, string> = {};
  for (const p of prompts) out[p.id] = promptOverridden(p) ? p.text.trim() : '';
  return { prompts: out };
}

/** Rows of a prompt's text area: its length / 90, from 3 to 12. */
export const promptRows = (text: string) => Math.min(12, Math.max(3, Math.ceil(text.length / 90)));

// ---------------------------------------------------------------- tags

export interface TagsForm {
  tags: string[];
  captureMode: string;
}

export const tagsDefaults = (): TagsForm => ({ tags: [], captureMode: 'strict' });

export function tagsFromConfig(cfg: Obj): TagsForm {
  return { tags: textList(cfg.tags), captureMode: str(cfg.capture_mode, 'strict') };
}

export function tagsToConfig(f: TagsForm): Obj {
  return {
    tags: f.tags.map((t) => t.trim()).filter((t) => t !== ''),
    capture_mode: f.captureMode === 'eager' ? 'eager' : 'strict',
  };
}
