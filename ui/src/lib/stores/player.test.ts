import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('player', () => {
  it('decodes Base64 in slices', async () => {
    const { decodeBase64 } = await import('./player.svelte');
    const bytes = new Uint8Array(3 * 1000 + 2).map((_, i) => i % 251);
    const b64 = Buffer.from(bytes).toString('base64');
    expect(decodeBase64(b64, 64)).toEqual(bytes);
    expect(decodeBase64(b64, 6)).toEqual(bytes);
    expect(decodeBase64(b64)).toEqual(bytes);
    expect(decodeBase64('')).toEqual(new Uint8Array(0));
    // The engine's decoder is used where it exists.
    const native = vi.fn(() => new Uint8Array([7]));
    Object.defineProperty(Uint8Array, 'fromBase64', { value: native, configurable: true });
    try {
      expect(decodeBase64('Bw==\n')).toEqual(new Uint8Array([7]));
      expect(native).toHaveBeenCalledWith('Bw==');
    } finally {
      delete (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64;
    }
  });

  it('a newer load supersedes an older one; closing collapses the waveform first, then releases the URL', async () => {
    vi.resetModules();
    const gates: Record<string, (v: unknown) => void> = {};
    fakeShell({
      backend: (_m, path) =>
        path.endsWith('/waveform')
          ? json(200, { duration: 2, lanes: [{ id: 'you', peaks: [0.5] }] })
          : new Promise((r) => (gates[path] = r as (v: unknown) => void)),
    }).install();
    const created: string[] = [];
    const revoked: string[] = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => {
      created.push(`blob:${created.length}`);
      return created.at(-1)!;
    });
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u: string) => void revoked.push(u));
    const { player } = await import('./player.svelte');
    void player.load('a/1', 'A');
    void player.load('b', 'B');
    await settle();
    expect(Object.keys(gates)).toEqual(['/sessions/a%2F1/playback', '/sessions/b/playback']);
    gates['/sessions/b/playback'](json(200, { b64: 'AAEC', mime: 'audio/wav' }));
    await settle();
    gates['/sessions/a%2F1/playback'](json(200, { b64: 'AAEC' }));
    await settle();
    expect(player.tracks).toEqual([{ name: 'recording', url: 'blob:0' }]);
    expect(player.title).toBe('B');
    player.toggleWaveform();
    await settle();
    expect(player.waveform?.lanes).toHaveLength(1);
    player.close();
    expect(player.active).toBe(true);
    expect(player.waveformExpanded).toBe(false);
    player.close();
    expect(player.active).toBe(false);
    expect(revoked).toEqual(['blob:0']);
  });
});
