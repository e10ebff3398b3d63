// The provider part of the settings store: which language model the backend
// uses, a profile per provider, API keys, the model list, the connection
// check and the official clients' panels. Saved with the other groups.
import { errorText, type JobAnswer } from '../api/backend';
import { readEngineStatus } from '../api/engine';
import { NewestWins } from '../api/newest';
import {
  cancelLogin,
  clearKey,
  listModels,
  readClient,
  readClientUpdates,
  readLlm,
  runCheck,
  runClientAction,
  saveKey,
  testLlm,
  writeClientUpdates,
  writeLlm,
  CheckSteps,
  type CheckStep,
  ClientUpdates,
  type LlmConfig,
  type LlmWrite,
  type ReasoningInfo,
} from '../api/provider';
import { AnyObject, v } from '../api/schema';
import type { Act, Actions } from '../api/actions.svelte';
import { SettingsGroup } from './settingsGroup.svelte';

export interface ProviderSpec {
  id: string;
  label: string;
  baseUrl: boolean;
  keyFields: boolean;
  defaultModel: string;
  keyEnv: string;
}

export const PROVIDERS: ProviderSpec[] = [
  {
    id: 'codex',
    label: 'ChatGPT — Codex',
    baseUrl: false,
    keyFields: false,
    defaultModel: 'default',
    keyEnv: '',
  },
  {
    id: 'claude_cli',
    label: 'Claude — Claude Code',
    baseUrl: false,
    keyFields: false,
    defaultModel: 'sonnet',
    keyEnv: '',
  },
  {
    id: 'local',
    label: 'Local (built-in) — no setup',
    baseUrl: false,
    keyFields: false,
    defaultModel: 'llama3.2:3b',
    keyEnv: '',
  },
  {
    id: 'anthropic',
    label: 'Anthropic API',
    baseUrl: false,
    keyFields: true,
    defaultModel: 'claude-sonnet-4-6',
    keyEnv: 'ANTHROPIC_API_KEY',
  },
  {
    id: 'openai',
    label: 'OpenAI API',
    baseUrl: false,
    keyFields: true,
    defaultModel: 'gpt-4o-mini',
    keyEnv: 'OPENAI_API_KEY',
  },
  {
    id: 'ollama',
    label: 'Local (Ollama)',
    baseUrl: true,
    keyFields: false,
    defaultModel: 'llama3.1',
    keyEnv: '',
  },
  {
    id: 'openai_compatible',
    label: 'OpenAI-compatible',
    baseUrl: true,
    keyFields: true,
    defaultModel: '',
    keyEnv: 'OPENAI_API_KEY',
  },
];

export const CLIENT_PROVIDERS = ['codex', 'claude_cli'];
/** The actions of an official client's panel, each one intent at a time. */
const CLIENT_ACTIONS = ['install', 'login', 'logout', 'check-update', 'update'];
const MODEL_TEST = 'model-test';
const CLIENT_PROGRESS: Record<string, string> = {
  install: 'Installing the official client…',
  'check-update': 'Checking for client updates…',
  update: 'Updating the official client…',
  logout: 'Disconnecting account…',
};
const SIGN_IN_WAIT_TEXT =
  'Waiting for browser sign-in. Closed the tab? Choose Try again to open a fresh sign-in.';
export const CONNECT_TEXT = 'Connect your account to load available models.';
const MODEL_LIST = 'model-list';
const CONNECTION_CHECK = 'connection-check';
export const CLIENT_NAMES: Record<string, string> = { codex: 'Codex', claude_cli: 'Claude Code' };

/** The row of a provider; an unknown id shows both fields. */
export function providerSpec(id: string): ProviderSpec {
  return (
    PROVIDERS.find((p) => p.id === id) ?? {
      id,
      label: id,
      baseUrl: true,
      keyFields: true,
      defaultModel: '',
      keyEnv: '',
    }
  );
}

export const POPULAR_MODELS: Array<{ tag: string; title: string }> = [
  { tag: 'llama3.2:1b', title: 'Llama 3.2 · 1B — tiny, fast' },
  { tag: 'llama3.2:3b', title: 'Llama 3.2 · 3B — balanced' },
  { tag: 'llama3.1:8b', title: 'Llama 3.1 · 8B — capable' },
  { tag: 'qwen2.5:0.5b', title: 'Qwen2.5 · 0.5B — tiny' },
  { tag: 'qwen2.5:3b', title: 'Qwen2.5 · 3B — balanced' },
  { tag: 'qwen2.5:7b', title: 'Qwen2.5 · 7B — capable' },
  { tag: 'gemma2:2b', title: 'Gemma 2 · 2B — small' },
  { tag: 'gemma2:9b', title: 'Gemma 2 · 9B — capable' },
  { tag: 'phi3:mini', title: 'Phi-3 Mini — small, strong' },
  { tag: 'mistral:7b', title: 'Mistral · 7B — general' },
];

export const CUSTOM = '__custom__';
export const BROKEN_MODEL_TEXT =
  'Saved, but this model failed a connection test — recordings may fall back to raw text until it responds.';
export const SETTINGS_CHANGED_TEXT = 'Settings changed. Run the check again.';
/** A test or a commit refused because the provider settings did not load (their form holds defaults). */
export const NOT_LOADED_TEXT = 'the provider settings did not load, so nothing was saved or tested';
const KEY_ACTION = 'llm.key';
export const MODELS_LOCKED_TEXT =
  'Load models to check provider access. Saved credentials stay locked until needed.';

/** True for an address whose traffic stays on this computer. */
export function isLoopback(url: string): boolean {
  try {
    const host = new URL(url).hostname.replace(/^\[|\]$/g, '');
    return host === 'localhost' || host === '::1' || /^127\./.test(host);
  } catch {
    return false;
  }
}

/** A key sent to this address would cross the network in the clear. */
export function plainHttpRemote(url: string): boolean {
  return /^http:\/\//i.test(url.trim()) && !isLoopback(url.trim());
}

interface Profile {
  model: string;
  base_url?: string;
  api_key_env?: string;
  engine_context_length: number;
  disable_thinking?: boolean;
}

export interface TestResult {
  summary: string;
  error: string;
}

/** One official client's panel state, kept once created. */
export class ClientPanel {
  installed = $state(false);
  authenticated = $state(false);
  /** Set once the client's state was read: until then nothing is offered by it. */
  known = $state(false);
  checking = $state(false);
  version = $state('');
  latestVersion = $state('');
  updateAvailable = $state(false);
  updatesCheckedAt = $state(0);
  updateNotice = $state('');
  autoUpdate = $state(false);
  /** The key of the panel's last action: its outcome is the panel's message. */
  #last = $state('');
  /** Why the client's state could not be read (shown when no action's outcome is). */
  #readError = $state('');
  /** The update error the backend reports. */
  #updateError = $state('');
  /** The running sign-in, to its very end (the refresh after it included). */
  #signIn: Promise<unknown> | null = null;
  #refreshing: Promise<void> | null = null;

  constructor(
    readonly provider: string,
    private readonly owner: ProviderSettings,
  ) {}

  get name(): string {
    return CLIENT_NAMES[this.provider] ?? this.provider;
  }

  /** The key of the panel's actions in the provider's action helper. */
  #key(action: string): string {
    return `client:${this.provider}:${action}`;
  }

  /** The action running on the client ("install", "login"…), or "". */
  get busy(): string {
    const acts = this.owner.acts;
    return CLIENT_ACTIONS.find((a) => acts.pending(this.#key(a))) ?? '';
  }

  get cancelling(): boolean {
    return this.owner.acts.pending(this.#key('cancel'));
  }

  get savingUpdates(): boolean {
    return this.owner.acts.pending(this.#key('auto-update'));
  }

  get locked(): boolean {
    return this.busy !== '' || this.checking || this.savingUpdates;
  }

  /** The panel's message: the running action's, else the last action's outcome. */
  get message(): string {
    const busy = this.busy;
    if (busy) return CLIENT_PROGRESS[busy] ?? SIGN_IN_WAIT_TEXT;
    const acts = this.owner.acts;
    if (this.#last) {
      const shown = acts.error(this.#last) ?? acts.message(this.#last);
      if (shown !== undefined) return shown;
    }
    return this.#readError;
  }

  /** The update setting's failure, else the update error the backend reports. */
  get updateError(): string {
    return this.owner.acts.error(this.#key('auto-update')) ?? this.#updateError;
  }

  applyUpdates(u: ClientUpdates): void {
    this.version = u.version ?? '';
    this.latestVersion = u.latest_version ?? '';
    this.updateAvailable = u.update_available === true;
    this.updatesCheckedAt = u.checked_at ?? 0;
    this.#updateError = u.error ?? '';
    this.updateNotice = u.message ?? '';
    if (typeof u.auto_update === 'boolean') this.autoUpdate = u.auto_update;
  }

  refresh(): Promise<void> {
    if (this.checking) return this.#refreshing ?? Promise.resolve();
    this.#refreshing = this.#refresh().finally(() => (this.#refreshing = null));
    return this.#refreshing;
  }

  async #refresh(): Promise<void> {
    this.checking = true;
    try {
      const [state, updates] = await Promise.all([
        readClient(this.provider),
        readClientUpdates(this.provider).catch(() => null),
      ]);
      this.installed = state.installed === true;
      this.authenticated = state.authenticated === true;
      this.known = true;
      if (updates) this.applyUpdates(updates);
      if (this.owner.provider === this.provider) {
        if (this.authenticated) void this.owner.refreshModels(true);
        else this.owner.clearModels(CONNECT_TEXT);
      }
    } catch (err) {
      this.#readError = errorText(err);
      if (this.busy === '') this.#last = '';
    } finally {
      this.checking = false;
    }
  }

  get status(): string {
    if (this.checking) return 'Checking connection…';
    if (this.authenticated) {
      return `Signed in through ${this.name}. Account limits and model availability apply.`;
    }
    if (this.installed) {
      return `${this.name} is installed. Sign in using your browser to connect your account.`;
    }
    return `Install ${this.name}, then sign in using your browser. The native installer does not require Node.js.`;
  }

  /** An unforced check runs only for an installed client not checked within a day. */
  async checkUpdates(force: boolean, nowSeconds = Date.now() / 1000): Promise<void> {
    if (!force && (!this.installed || nowSeconds - this.updatesCheckedAt <= 86_400)) return;
    await this.setup('check-update');
  }

  setup(action: string): Promise<void> {
    if (this.locked) return Promise.resolve();
    const key = this.#key(action);
    this.#last = key;
    this.#readError = '';
    const run = this.owner.acts
      .run(key, (act) => this.#setup(act, action), {
        done: (answer) => {
          if (action === 'check-update' && answer) {
            this.applyUpdates(v.parse(ClientUpdates, answer));
          }
        },
        // No message after an update or its check; else the answer's.
        message: (answer) =>
          action === 'check-update' || action === 'update'
            ? undefined
            : answer && typeof answer.message === 'string'
              ? answer.message
              : undefined,
        failed: () => {}, // shown as the panel's message
      })
      .then(() => {});
    if (action === 'login') {
      this.#signIn = run;
      void run.finally(() => {
        if (this.#signIn === run) this.#signIn = null;
      });
    }
    return run;
  }

  /** The client's job, then (but for an update check) its state read again. */
  async #setup(act: Act, action: string): Promise<JobAnswer | null> {
    const answer = await runClientAction(act, this.provider, action);
    if (action !== 'check-update') await this.refresh();
    return answer;
  }

  /**
   * Stops a running sign-in (once); with `retry` opens a fresh one. The old
   * sign-in is waited for to its end, the check of the connection that ends
   * it included: until then the panel is locked and a new sign-in refused.
   */
  async cancel(retry: boolean): Promise<void> {
    if (this.busy !== 'login' || this.cancelling) return;
    const key = this.#key('cancel');
    this.#last = key;
    await this.owner.acts.run(
      key,
      async (act) => {
        await cancelLogin(act, this.provider);
        await this.#signIn;
        await this.#refreshing;
      },
      { message: 'Sign-in cancelled. You can try again.', failed: () => {} },
    );
    if (retry) await this.setup('login');
  }

  /** The switch's flips are written in order; the backend's answer to the last one is kept. */
  async setAutoUpdate(on: boolean): Promise<void> {
    if (this.busy !== '' || this.checking) return;
    const before = this.autoUpdate;
    this.autoUpdate = on;
    await this.owner.acts.write(
      this.#key('auto-update'),
      on,
      (act, value) => writeClientUpdates(act, this.provider, value),
      {
        done: (u) => this.applyUpdates(u),
        failed: (_err, held) => (this.autoUpdate = held ? held.value : before),
      },
    );
  }
}

export interface ProviderHooks {
  scheduleSave(): void;
  saveAll(): Promise<boolean>;
  responseLimits(): { summary: number; ask: number };
}

export class ProviderSettings extends SettingsGroup<LlmWrite> {
  provider = $state('codex');
  model = $state('default');
  baseUrl = $state('');
  apiKeyEnv = $state('');
  engineContextLength = $state(8192);
  disableThinking = $state(false);
  keyPresent = $state<boolean | null>(null);
  keySource = $state('');
  keyBackend = $state('keyring');
  apiKey = $state('');
  /** A note on the key field that no request made ("Enter a key first."). */
  #keyNote = $state('');
  /** What the key action on its way does: "Saving…" or "Clearing…". */
  #keyDoing = $state('');
  modelOptions = $state<string[]>([]);
  modelStatus = $state('');
  modelCustom = $state(false);
  modelBroken = $state(false);
  modelWarning = $state('');
  modelReasoning = $state<Record<string, ReasoningInfo>>({});
  /** The catalogue signature the reasoning data belongs to. */
  modelMetadataSource = $state('');
  testResult = $state<TestResult | null>(null);
  testSteps = $state<CheckStep[]>([]);
  testSignature = $state('');
  profiles = $state<Record<string, Profile>>({});
  /** Created on first use and kept; not itself reactive (its panels are). */
  #clients = new Map<string, ClientPanel>();
  #models = new NewestWins();
  #committed = { baseUrl: '', apiKeyEnv: '' };

  constructor(private readonly hooks: ProviderHooks) {
    super();
  }

  get spec(): ProviderSpec {
    return providerSpec(this.provider);
  }

  get connectionSignature(): string {
    return JSON.stringify([
      this.provider,
      this.model,
      this.baseUrl.trim(),
      this.apiKeyEnv,
      this.disableThinking,
      this.engineContextLength,
    ]);
  }

  get modelCatalogSignature(): string {
    return JSON.stringify([this.provider, this.baseUrl.trim(), this.apiKeyEnv]);
  }

  get modelSelectValue(): string {
    return this.modelCustom || !this.modelOptions.includes(this.model) ? CUSTOM : this.model;
  }

  /** The providers the picker offers (cloud-only leaves out the local engines). */
  pickerProviders(cloudOnly = false): ProviderSpec[] {
    const ids = [
      ...CLIENT_PROVIDERS,
      ...(cloudOnly ? [] : ['local', 'ollama']),
      'openai_compatible',
    ];
    if (!ids.includes(this.provider)) ids.push(this.provider);
    return ids.map(providerSpec);
  }

  client(p: string): ClientPanel {
    let panel = this.#clients.get(p);
    if (!panel) this.#clients.set(p, (panel = new ClientPanel(p, this)));
    return panel;
  }

  protected get writeKey(): string {
    return 'settings.llm';
  }

  /** The settings' action helper: the provider's and its clients' actions run there. */
  get acts(): Actions {
    return this.actions;
  }

  /** The connection is one field: an answer never mixes with a provider picked meanwhile. */
  protected async read(): Promise<(keep: ReadonlySet<string>) => void> {
    const c = await readLlm();
    return (keep) => {
      if (!keep.has('connection')) this.#apply(c);
    };
  }

  protected fields(): Record<string, unknown> {
    return {
      connection: [
        this.provider,
        this.model,
        this.baseUrl,
        this.apiKeyEnv,
        this.engineContextLength,
        this.disableThinking,
        this.profiles,
      ],
    };
  }

  #apply(c: LlmConfig): void {
    this.provider = c.provider === 'ollama' && c.managed_local === true ? 'local' : c.provider;
    this.model = c.model ?? '';
    this.baseUrl = c.base_url ?? '';
    this.apiKeyEnv = c.api_key_env ?? '';
    this.engineContextLength = c.engine_context_length ?? 8192;
    this.disableThinking = c.disable_thinking === true;
    this.profiles = Object.fromEntries(
      Object.entries(c.profiles ?? {}).map(([k, p]) => [k, profileFrom(p)]),
    );
    this.#applyKeyState(c);
    this.apiKey = '';
    this.#committed = { baseUrl: this.baseUrl, apiKeyEnv: this.apiKeyEnv };
  }

  #applyKeyState(c: LlmConfig): void {
    this.keyPresent = c.api_key_present ?? null;
    this.keySource = c.api_key_source ?? '';
    this.keyBackend = c.key_storage_backend ?? 'keyring';
  }

  #storeProfile(): void {
    const s = this.spec;
    const p: Profile = { model: this.model, engine_context_length: this.engineContextLength };
    if (s.baseUrl) p.base_url = this.baseUrl;
    if (s.keyFields) p.api_key_env = this.apiKeyEnv;
    if (this.provider === 'openai_compatible') p.disable_thinking = this.disableThinking;
    this.profiles[this.provider] = p;
  }

  /** saveLlm: the current profile kept, then the whole configuration written. */
  protected outgoing(): LlmWrite {
    this.#storeProfile();
    const s = this.spec;
    const n = Number(this.engineContextLength);
    return {
      provider: this.provider === 'local' ? 'ollama' : this.provider,
      model: this.model,
      base_url: s.baseUrl && this.baseUrl.trim() ? this.baseUrl.trim() : null,
      api_key_env: s.keyFields ? this.apiKeyEnv : '',
      engine_context_length: Number.isFinite(n) ? n : 0,
      disable_thinking: this.provider === 'openai_compatible' && this.disableThinking,
      managed_local: this.provider === 'local',
      profiles: $state.snapshot(this.profiles) as Record<string, AnyObject>,
    };
  }

  protected send(act: Act, body: LlmWrite): Promise<unknown> {
    return writeLlm(act, body);
  }

  onProviderChange(next: string): void {
    if (next === this.provider) return;
    this.#storeProfile();
    this.provider = next;
    const s = this.spec;
    const p = this.profiles[next];
    this.model = p?.model ?? s.defaultModel;
    this.baseUrl = p?.base_url ?? '';
    this.apiKeyEnv = p?.api_key_env ?? s.keyEnv;
    this.engineContextLength = p?.engine_context_length ?? 8192;
    this.disableThinking = p?.disable_thinking ?? false;
    this.#committed = { baseUrl: this.baseUrl, apiKeyEnv: this.apiKeyEnv };
    this.clearModels('');
    this.modelReasoning = {};
    this.modelMetadataSource = '';
    this.modelWarning = '';
    this.modelBroken = false;
    this.clearCheck();
    // A key answer that comes now belongs to the provider left.
    this.actions.cancel(KEY_ACTION);
    this.apiKey = '';
    this.#keyNote = '';
    this.keyPresent = null;
    this.keySource = '';
    this.hooks.scheduleSave();
    void this.refreshModels(false);
  }

  clearModels(status: string): void {
    this.#models.drop();
    this.modelOptions = [];
    this.modelStatus = status;
    this.modelCustom = true;
  }

  async refreshModels(force: boolean): Promise<void> {
    const p = this.provider;
    if (!force && !['local', ...CLIENT_PROVIDERS].includes(p)) {
      this.clearModels(MODELS_LOCKED_TEXT);
      return;
    }
    // An official client known to be signed out has no models to offer unless
    // asked outright ("Refresh models"): its panel says so, whichever of the
    // two ends last.
    const client = this.#clients.get(p);
    if (!force && client?.known && !client.authenticated) {
      this.clearModels(CONNECT_TEXT);
      return;
    }
    const current = this.#models.begin();
    const signature = this.modelCatalogSignature;
    const fresh = () => current() && signature === this.modelCatalogSignature;
    this.modelStatus = 'Loading models…';
    try {
      if (p === 'local') {
        const st = await readEngineStatus();
        if (!fresh()) return;
        this.modelOptions = st.models;
        this.modelStatus = !st.running
          ? "Local AI isn't running yet."
          : st.models.length
            ? 'Installed models — pick one, or use Custom… to pull another.'
            : 'No models installed yet — the setup wizard downloads one for you.';
      } else {
        const body = {
          provider: p,
          base_url: this.baseUrl.trim() || null,
          api_key_env: this.apiKeyEnv,
        };
        const a = await this.actions.run(MODEL_LIST, (act) => listModels(act, body), {
          replace: true,
        });
        if (!fresh() || typeof a !== 'object') return;
        this.modelReasoning = a.reasoning ?? {};
        this.modelMetadataSource = signature;
        if (a.ok && a.models.length) {
          const n = a.models.length;
          this.modelOptions = a.models;
          this.modelStatus = `${n} model${n > 1 ? 's' : ''} available — pick one, or choose Custom… to type your own.`;
          if (a.models.includes(this.model)) this.modelWarning = '';
        } else {
          this.modelOptions = [];
          this.modelStatus = a.error
            ? "Couldn't list models — enter one manually below."
            : 'No models found — enter one manually below.';
        }
      }
    } catch {
      if (!fresh()) return;
      this.modelOptions = [];
      this.modelStatus = '';
      this.modelReasoning = {};
    }
    this.modelCustom = this.modelOptions.length === 0 || !this.modelOptions.includes(this.model);
  }

  /** The built-in engine's models changed (a pull, a start, a choice): its list is read again, if still shown. */
  engineModelsChanged(): void {
    if (this.provider === 'local') void this.refreshModels(true);
  }

  pickModel(value: string): void {
    if (value === CUSTOM) {
      this.modelCustom = true;
      return;
    }
    this.modelCustom = false;
    this.model = value;
    this.modelWarning = '';
    this.modelBroken = false;
    this.hooks.scheduleSave();
  }

  /** The custom model field, on blur or Enter: saved, then tested at once. */
  async commitCustomModel(value: string): Promise<void> {
    const model = value.trim();
    if (model === '') {
      this.modelWarning = '';
      return;
    }
    if (!this.loaded) {
      this.modelWarning = `Not saved: ${NOT_LOADED_TEXT}.`;
      return;
    }
    this.model = model;
    this.modelBroken = false;
    this.modelWarning = '';
    // A save that failed says so in the header; testing would try the old model.
    if (!(await this.hooks.saveAll())) return;
    let ok = false;
    try {
      const answer = await this.actions.run(MODEL_TEST, (act) => testLlm(act), { replace: true });
      ok = typeof answer === 'object' && answer.ok;
    } catch {
      ok = false;
    }
    if (!ok && this.model === model) {
      this.modelBroken = true;
      this.modelWarning = BROKEN_MODEL_TEXT;
    }
  }

  /** Base URL and key variable commit on blur or Enter, once per changed value. */
  commitField(field: 'baseUrl' | 'apiKeyEnv', value: string): void {
    if (this.#committed[field] === value) return;
    this.#committed[field] = value;
    this[field] = value;
    this.hooks.scheduleSave();
    void this.refreshModels(false);
  }

  setDisableThinking(on: boolean): void {
    this.disableThinking = on;
    this.hooks.scheduleSave();
  }

  setContextLength(n: number): void {
    this.engineContextLength = n;
    this.hooks.scheduleSave();
  }

  /** A key saved now would go to a remote plain-HTTP server. */
  get keyInTheClear(): boolean {
    return this.spec.keyFields && this.spec.baseUrl && plainHttpRemote(this.baseUrl);
  }

  /** A key being saved or cleared (one at a time; Enter and a click are one intent). */
  get keyBusy(): boolean {
    return this.actions.pending(KEY_ACTION);
  }

  /** The key line: the action on its way, else its outcome (kept by the action helper). */
  get keyStatus(): string {
    if (this.actions.pending(KEY_ACTION)) return this.#keyDoing;
    return this.actions.error(KEY_ACTION) ?? this.actions.message(KEY_ACTION) ?? this.#keyNote;
  }

  async saveApiKey(): Promise<void> {
    const key = this.apiKey.trim();
    if (key === '') {
      this.actions.dismiss(KEY_ACTION);
      this.#keyNote = 'Enter a key first.';
      return;
    }
    this.#keyNote = '';
    const provider = this.provider;
    await this.actions.run(
      KEY_ACTION,
      async (act) => {
        this.#keyDoing = 'Saving…';
        await saveKey(act, provider, key);
        // The state line stays as it was when it can't be read again.
        return readLlm().catch(() => null);
      },
      {
        done: (c) => {
          this.clearCheck();
          this.apiKey = '';
          if (c) this.#applyKeyState(c);
          void this.refreshModels(true);
        },
        message: 'Saved ✓',
        failText: (text) => `Save failed: ${text}`,
        failed: () => {},
      },
    );
  }

  async clearApiKey(): Promise<void> {
    const provider = this.provider;
    this.#keyNote = '';
    await this.actions.run(
      KEY_ACTION,
      async (act) => {
        this.#keyDoing = 'Clearing…';
        await clearKey(act, provider);
      },
      {
        done: () => {
          this.keyPresent = false;
          this.keySource = '';
        },
        message: 'Cleared.',
        failText: (text) => `Clear failed: ${text}`,
        failed: () => {},
      },
    );
  }

  /** The key state: text and whether it is a warning rather than a success. */
  get keyState(): { text: string; tone: 'success' | 'muted' } {
    if (this.keyPresent === true && this.keySource === 'keychain') {
      const text =
        this.keyBackend === 'file'
          ? 'Stored in an owner-only local file ✓'
          : 'Stored in your keychain ✓';
      return { text, tone: 'success' };
    }
    if (this.keyPresent === true && this.keySource === 'env') {
      return { text: `Using $${this.apiKeyEnv} from your environment.`, tone: 'success' };
    }
    if (this.keyPresent === null) {
      return {
        text: 'Saved keys have not been checked. Load models or test the connection to use an existing key.',
        tone: 'muted',
      };
    }
    return {
      text: 'No key set. Saved keys use your OS keychain, with an owner-only local file fallback.',
      tone: 'muted',
    };
  }

  get reasoningAdvice(): { text: string; disableButton: boolean } | null {
    if (this.provider !== 'openai_compatible') return null;
    const { summary, ask } = this.hooks.responseLimits();
    const limits = `Summary: ${summary || 1200} tokens; Ask: ${ask || 1000} tokens.`;
    if (this.disableThinking) {
      return {
        text: `Thinking is requested off. Your server must honor this setting. ${limits} Run Test connection to check that it returns an answer; longer tasks may still need a larger limit.`,
        disableButton: false,
      };
    }
    const info =
      this.modelMetadataSource === this.modelCatalogSignature
        ? this.modelReasoning[this.model]
        : undefined;
    const def = info?.default;
    if (typeof def === 'string' && def !== '') {
      if (def !== 'off' && def !== 'none') {
        const can = info?.can_disable === true;
        return {
          text:
            `This server reports reasoning enabled by default (${def}). Thinking can use the entire response limit and leave no final answer. ${limits} Disable thinking` +
            (can ? ' below' : ' in your model server') +
            ", lower the server's reasoning effort, or increase response limits in AI Prompts. More tokens may help, but do not guarantee an answer.",
          disableButton: can,
        };
      }
      return {
        text: `This server reports thinking off by default. ${limits} Longer tasks can still hit response limits.`,
        disableButton: false,
      };
    }
    return {
      text: `Thinking settings are unknown. ${limits} Reasoning models may spend this limit thinking and return no answer. Load models to check reported defaults, then run Test connection. If needed, disable thinking in your server or increase response limits in AI Prompts.`,
      disableButton: false,
    };
  }

  /** A connection check is on its way (its button shows busy). */
  get testBusy(): boolean {
    return this.actions.pending(CONNECTION_CHECK);
  }

  clearCheck(): void {
    this.actions.cancel(CONNECTION_CHECK);
    this.testSteps = [];
    this.testResult = null;
    this.testSignature = '';
  }

  /** Whether the shown steps still describe the current settings. */
  get testCurrent(): boolean {
    return this.testSignature !== '' && this.testSignature === this.connectionSignature;
  }

  get testStale(): boolean {
    return this.testSignature !== '' && this.testSignature !== this.connectionSignature;
  }

  /** The connection check: one at a time; clearing the check drops the one running. */
  async testConnection(): Promise<void> {
    await this.actions.run(CONNECTION_CHECK, (act) => this.#check(act), { failed: () => {} });
  }

  async #check(act: Act): Promise<void> {
    this.testResult = null;
    this.testSignature = this.connectionSignature;
    const save: CheckStep = {
      id: 'save',
      label: 'Save connection settings',
      status: 'running',
      detail: '',
    };
    this.testSteps = [save];
    try {
      if (!this.loaded) throw new Error(NOT_LOADED_TEXT);
      await this.save();
      if (!act()) return;
      this.testSteps = [{ ...save, status: 'passed' }];
      const answer = await runCheck(act, (a) => {
        const details = a.details as { steps?: unknown } | undefined;
        if (act() && a.status === 'running' && details && Array.isArray(details.steps)) {
          this.testSteps = [this.testSteps[0], ...v.parse(CheckSteps, details.steps)];
        }
      });
      if (!act()) return;
      const a = (answer ?? {}) as { steps?: unknown; summary?: unknown };
      const steps = Array.isArray(a.steps) ? v.parse(CheckSteps, a.steps) : [];
      this.testSteps = [this.testSteps[0], ...steps];
      this.testResult = { summary: typeof a.summary === 'string' ? a.summary : '', error: '' };
      if (steps.some((s) => s.id === 'answer' && (s.status === 'passed' || s.status === 'ok'))) {
        this.modelWarning = '';
        this.modelBroken = false;
      }
    } catch (err) {
      if (!act()) return;
      const text = errorText(err);
      this.testSteps = this.testSteps.map((s) =>
        s.status === 'running'
          ? { ...s, status: 'failed', detail: text }
          : s.status === 'waiting' || s.status === 'pending'
            ? { ...s, status: 'skipped', detail: 'Not run.' }
            : s,
      );
      this.testResult = { summary: '', error: `Check stopped: ${text}` };
    }
  }
}

function profileFrom(p: AnyObject): Profile {
  const out: Profile = {
    model: typeof p.model === 'string' ? p.model : '',
    engine_context_length:
      typeof p.engine_context_length === 'number' ? p.engine_context_length : 8192,
  };
  if (typeof p.base_url === 'string') out.base_url = p.base_url;
  if (typeof p.api_key_env === 'string') out.api_key_env = p.api_key_env;
  if (typeof p.disable_thinking === 'boolean') out.disable_thinking = p.disable_thinking;
  return out;
}

export const STEP_LABELS: Record<string, string> = {
  waiting: 'Waiting',
  pending: 'Waiting',
  running: 'Checking',
  passed: 'Passed',
  ok: 'Passed',
  warning: 'Warning',
  failed: 'Failed',
  error: 'Failed',
  skipped: 'Skipped',
};
