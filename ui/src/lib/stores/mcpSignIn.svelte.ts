// Signing in to an MCP server through the browser, asked for by the MCP
// Tools settings or by the board (a failed run, a field lookup). One sign-in
// per server at a time, whoever asked: a second start would replace the
// first one's pending browser flow. Each asker says what its answer means
// in its own words, and its answer lands only while its intent stands; one
// that went away (the settings left, the dialog closed) stops the wait.
import { Actions, BUSY, type Act, type Outcome, type Touch } from '../api/actions.svelte';
import { poll, type PollClock } from '../api/poll';
import { readMcpAuth, startMcpAuth } from '../api/settings';
import { openExternal } from '../external';

export const SIGN_IN_POLL_MS = 1500;
export const SIGN_IN_DEADLINE_MS = 5 * 60_000;

/** How a sign-in ended, in the asker's words. */
export type SignInEnd = { ok: true; tools: string[] } | { ok: false; error: string };

export interface SignInTexts {
  /** The start was answered without a sign-in address. */
  notStarted(error: string | null | undefined): string;
  /** The backend says the sign-in failed. */
  denied(error: string | null | undefined): string;
  timedOut: string;
  /** A request failed (the poll's limit of failed reads included). */
  failed(err: unknown): string;
  /** The text for `maxFailures` failed status reads in a row. */
  lost?: (n: number, last: string) => string;
  maxFailures: number;
}

export interface SignInRequest {
  /** Who asked ("settings", "board", …): `cancel(asker)` drops its sign-ins. */
  asker: string;
  /** The server's configuration as the backend needs it, or the text why there is none. */
  server: () => Promise<Record<string, unknown> | string> | Record<string, unknown> | string;
  texts: SignInTexts;
  /** Reads of the server list: stale while the sign-in runs, read again after it. */
  touches?: readonly Touch[];
  /** The end, only while the intent stands. */
  done: (end: SignInEnd) => void;
  clock?: PollClock;
}

/** The names in a list of tools (names or objects with a `name`). */
export const toolNames = (tools: unknown[]) =>
  tools
    .map((t) => (typeof t === 'string' ? t : (t as { name?: unknown })?.name))
    .filter((n): n is string => typeof n === 'string' && n !== '');

const keyOf = (serverId: string) => `mcp-sign-in:${serverId}`;

/** A sign-in that ended without one: its failure is kept by the action helper. */
class SignInFailed extends Error {
  constructor(readonly end: { ok: false; error: string }) {
    super(end.error);
  }
}

class McpSignIns {
  readonly #acts = new Actions();
  /** Per standing key: who asked. */
  #askers = new Map<string, string>();

  /** Whether a sign-in to the server is on its way (reactive). */
  pending(serverId: string): boolean {
    return this.#acts.pending(keyOf(serverId));
  }

  /** Drops the sign-ins `asker` started (of one server, when given): their waits stop. */
  cancel(asker: string, serverId?: string): void {
    this.#acts.cancel(
      (k) => this.#askers.get(k) === asker && (serverId === undefined || k === keyOf(serverId)),
    );
  }

  /**
   * Why the last sign-in to the server failed, until the next one starts (a
   * read of the servers after it does not forget it).
   */
  error(serverId: string): string | undefined {
    return this.#acts.error(keyOf(serverId));
  }

  /** Starts the sign-in, opens the browser and waits for it; BUSY while one to the server runs. */
  async run(serverId: string, r: SignInRequest): Promise<Outcome<SignInEnd>> {
    const key = keyOf(serverId);
    if (this.#acts.pending(key)) return BUSY;
    this.#askers.set(key, r.asker);
    return this.#acts.run(
      key,
      async (act) => {
        const end = await this.#signIn(serverId, r, act);
        if (!end.ok && end.error) throw new SignInFailed(end);
        return end;
      },
      {
        touches: r.touches,
        done: r.done,
        failed: (err) =>
          r.done(err instanceof SignInFailed ? err.end : { ok: false, error: String(err) }),
      },
    );
  }

  async #signIn(serverId: string, r: SignInRequest, act: Act): Promise<SignInEnd> {
    const t = r.texts;
    try {
      const server = await r.server();
      if (typeof server === 'string') return { ok: false, error: server };
      const started = await startMcpAuth(act, server);
      if (!started.ok || !started.authorize_url) {
        return { ok: false, error: t.notStarted(started.error) };
      }
      // The asker went away meanwhile: no browser tab for nobody.
      if (!act()) return { ok: false, error: '' };
      await openExternal(started.authorize_url);
      return await poll({
        read: () => readMcpAuth(serverId),
        check: (s): SignInEnd | undefined =>
          s.status === 'ok'
            ? { ok: true, tools: toolNames(s.tools) }
            : s.status === 'error'
              ? { ok: false, error: t.denied(s.error) }
              : undefined,
        intervalMs: SIGN_IN_POLL_MS,
        deadlineMs: SIGN_IN_DEADLINE_MS,
        maxFailures: t.maxFailures,
        deadlineText: t.timedOut,
        failuresText: t.lost,
        stopped: () => !act(),
        clock: r.clock,
      });
    } catch (err) {
      return { ok: false, error: t.failed(err) };
    }
  }
}

export const mcpSignIns = new McpSignIns();
