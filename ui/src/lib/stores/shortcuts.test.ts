import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json, settle } from '../../test/fakeShell';
import { PLUGIN } from '../shell';

async function load() {
  vi.resetModules();
  const store = await import('./shortcuts.svelte');
  const rec = await import('./recording.svelte');
  return { ...store, recording: rec.recording };
}

afterEach(() => vi.unstubAllGlobals());

function shellFor(options: { hotkeys?: unknown; taken?: string[] } = {}) {
  const channels = new Map<string, string>();
  const shell = fakeShell({
    backend: (method, path, body) => {
      if (path === '/config/hotkeys' && method === 'GET')
        return json(200, { hotkeys: options.hotkeys ?? {} });
      if (path === '/config/hotkeys') return json(200, body);
      if (path === '/recording/mic_muted')
        return json(200, { state: 'recording', mic_muted: (body as { muted: boolean }).muted });
      if (path === '/recording/quick_note') return json(200, { note: { text: 'ship Friday' } });
      return json(404, { detail: 'Not Found' });
    },
    commands: {
      [PLUGIN.shortcutRegister]: (a) => {
        if (options.taken?.includes(String(a.shortcut)))
          throw `Cannot register shortcut "${String(a.shortcut)}": another application already uses this key combination`;
        channels.set(String(a.shortcut), String(a.channel));
        return null;
      },
      [PLUGIN.shortcutUnregister]: (a) => {
        channels.delete(String(a.shortcut));
        return null;
      },
      [PLUGIN.notificationGranted]: () => false,
      [PLUGIN.notificationRequest]: () => 'denied',
    },
  }).install();
  return { shell, channels };
}

describe('shortcuts', () => {
  it('registers the stored map over the defaults; a taken one is an error and logged', async () => {
    const { shell, channels } = shellFor({
      hotkeys: { summary: '', question: 'F8', mute: 5 },
      taken: ['F8'],
    });
    const { shortcuts } = await load();
    await shortcuts.init();
    expect(shortcuts.chords).toEqual({
      mute: 'CommandOrControl+Alt+M',
      summary: '',
      question: 'F8',
    });
    expect(shortcuts.status).toEqual({ mute: 'ok', summary: 'off', question: 'error' });
    expect(shortcuts.errors.question).toContain('another application');
    // button titles name only a shortcut that works
    expect(shortcuts.suffix('mute')).toBe(' (CommandOrControl+Alt+M)');
    expect(shortcuts.suffix('summary')).toBe('');
    expect(shortcuts.suffix('question')).toBe('');
    expect([...channels.keys()]).toEqual(['CommandOrControl+Alt+M']);
    expect(shell.names().filter((n) => n === PLUGIN.shortcutRegister)).toHaveLength(2);
  });

  it('apply skips what is already registered and replaces what changed', async () => {
    const { shell } = shellFor();
    const { shortcuts, DEFAULT_CHORDS } = await load();
    await shortcuts.init();
    const before = shell.calls.length;
    await shortcuts.apply({ ...DEFAULT_CHORDS, summary: 'Alt+F2' });
    const ops = shell.calls
      .slice(before)
      .map((c) => `${c.name.split('|')[1]} ${String(c.args.shortcut)}`);
    expect(ops).toEqual(['unregister CommandOrControl+Alt+S', 'register Alt+F2']);
  });

  it('suspend releases everything; resume registers the map again', async () => {
    const { channels } = shellFor();
    const { shortcuts } = await load();
    await shortcuts.init();
    await shortcuts.suspend();
    expect(channels.size).toBe(0);
    await shortcuts.resume();
    expect(channels.size).toBe(3);
  });

  it('a press runs its action only during a recording; releases never do', async () => {
    const { shell, channels } = shellFor();
    const { shortcuts, recording } = await load();
    await shortcuts.init();
    const press = (chord: string, state: string) =>
      shell.emit(channels.get(chord)!, { shortcut: chord, state });
    press('CommandOrControl+Alt+M', 'Pressed');
    await settle();
    expect(shell.requests()).not.toContain('POST /recording/mic_muted');

    recording.status = { state: 'recording', seconds: 3, mic_muted: false };
    press('CommandOrControl+Alt+M', 'Released');
    await settle();
    expect(shell.requests()).not.toContain('POST /recording/mic_muted');
    press('CommandOrControl+Alt+M', 'Pressed');
    await settle();
    expect(recording.micMuted).toBe(true);
    press('CommandOrControl+Alt+S', 'Pressed');
    await settle();
    const quick = shell.calls.find((c) => c.args.path === '/recording/quick_note');
    expect(JSON.parse(String(quick?.args.body))).toEqual({ kind: 'summary' });
    expect(recording.note).toBe('ship Friday');
  });

  it('outside the shell every shortcut is "unsupported"', async () => {
    const { shortcuts, DEFAULT_CHORDS } = await load();
    await shortcuts.apply({ ...DEFAULT_CHORDS });
    expect(shortcuts.status).toEqual({
      mute: 'unsupported',
      summary: 'unsupported',
      question: 'unsupported',
    });
  });
});
