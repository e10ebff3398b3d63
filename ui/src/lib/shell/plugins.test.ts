import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from '../../test/fakeShell';
import {
  appVersion,
  checkForUpdate,
  downloadAndInstall,
  openUrl,
  PLUGIN,
  registerShortcut,
  unregisterShortcut,
  type DownloadEvent,
  type ShortcutEvent,
} from './index';
import { notify } from './notify';
import { isExternalUrl, mailLink, openExternal, SUPPORT_ADDRESS } from '../external';

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('plugin calls', () => {
  it('use the operation keys with their arguments', async () => {
    const shell = fakeShell({
      commands: {
        [PLUGIN.openUrl]: () => null,
        [PLUGIN.appVersion]: () => '4.0.0',
        [PLUGIN.updaterCheck]: () => ({ version: '4.1.0', body: '## New', date: null, extra: 1 }),
      },
    }).install();
    await openUrl('https://example.com');
    await expect(appVersion()).resolves.toBe('4.0.0');
    await expect(checkForUpdate()).resolves.toEqual({
      version: '4.1.0',
      body: '## New',
      date: null,
    });
    expect(shell.calls).toEqual([
      { name: 'plugin:opener|open_url', args: { url: 'https://example.com' } },
      { name: 'plugin:app|version', args: {} },
      { name: 'plugin:updater|check', args: {} },
    ]);
  });

  it.each([
    [null, null],
    [undefined, null],
    [{ version: '5.0.0' }, { version: '5.0.0', body: '', date: null }],
  ])('the update check answer %j gives %j', async (answer, want) => {
    fakeShell({ commands: { [PLUGIN.updaterCheck]: () => answer } }).install();
    await expect(checkForUpdate()).resolves.toEqual(want);
  });

  it('malformed answers are errors', async () => {
    fakeShell({
      commands: { [PLUGIN.updaterCheck]: () => ({ version: 5 }), [PLUGIN.appVersion]: () => 4 },
    }).install();
    await expect(checkForUpdate()).rejects.toThrow('unexpected answer from the update check');
    await expect(appVersion()).rejects.toThrow('unexpected application version');
  });

  it('a refused URL rejects with the opener text', async () => {
    fakeShell({
      commands: {
        [PLUGIN.openUrl]: (a) => {
          throw `Not allowed to open url ${String(a.url)}`;
        },
      },
    }).install();
    await expect(openUrl('file:///x')).rejects.toThrow('Not allowed to open url file:///x');
  });
});

describe('external links', () => {
  it.each([
    ['https://example.com', true],
    ['HTTP://example.com', true],
    ['mailto:a@b.c', true],
    ['message:abc', true],
    ['x-apple.systempreferences:com.apple.preference.security', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    [' https://example.com', false],
    ['tel:123', false],
    ['/relative', false],
  ])('%j is external: %s', (url, want) => {
    expect(isExternalUrl(url)).toBe(want);
  });

  it('inside the shell only external URLs reach the opener', async () => {
    const shell = fakeShell({ commands: { [PLUGIN.openUrl]: () => null } }).install();
    await openExternal('javascript:alert(1)');
    await openExternal('https://example.com/a');
    expect(shell.calls).toEqual([
      { name: 'plugin:opener|open_url', args: { url: 'https://example.com/a' } },
    ]);
  });

  it('outside the shell a new window without opener or referrer', async () => {
    const open = vi.fn();
    vi.stubGlobal('window', { open });
    await openExternal('https://example.com/b');
    await openExternal('file:///x');
    expect(open.mock.calls).toEqual([['https://example.com/b', '_blank', 'noopener,noreferrer']]);
  });

  it('mail links encode subject and body', () => {
    expect(mailLink('Bug report', 'a & b\nc?')).toBe(
      `mailto:${SUPPORT_ADDRESS}?subject=%5BVelmar%5D%20Bug%20report&body=a%20%26%20b%0Ac%3F`,
    );
  });
});

describe('plugins that answer on a channel', () => {
  it("download progress arrives on the call's own channel, which is closed afterwards", async () => {
    let channel = '';
    const shell = fakeShell({
      commands: {
        [PLUGIN.updaterInstall]: (a) => {
          channel = String(a.channel);
          shell.emit(channel, { event: 'Started', data: { contentLength: 10 } });
          shell.emit(channel, { event: 'Progress', data: { chunkLength: 4 } });
          shell.emit(channel, { event: 'Progress', data: { chunkLength: 'x' } });
          shell.emit(channel, { event: 'Started', data: { contentLength: null } });
          shell.emit(channel, { event: 'Finished', data: {} });
          return null;
        },
      },
    }).install();
    const seen: DownloadEvent[] = [];
    await downloadAndInstall((e) => seen.push(e));
    expect(channel).toMatch(/^updater:/);
    expect(seen).toEqual([
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 4 } },
      { event: 'Started', data: { contentLength: null } },
      { event: 'Finished' },
    ]);
    expect(shell.listeners(channel)).toBe(0);
  });

  it('a shortcut hears its presses until it is released; a refused one leaves no listener', async () => {
    const channels: string[] = [];
    const shell = fakeShell({
      commands: {
        [PLUGIN.shortcutRegister]: (a) => {
          if (a.shortcut === 'Shift+A') throw 'Cannot register shortcut "Shift+A": Shift alone';
          channels.push(String(a.channel));
          return null;
        },
        [PLUGIN.shortcutUnregister]: () => null,
      },
    }).install();
    const heard: ShortcutEvent[] = [];
    await registerShortcut('CommandOrControl+Alt+M', (e) => heard.push(e));
    shell.emit(channels[0], { shortcut: 'CommandOrControl+Alt+M', state: 'Pressed' });
    shell.emit(channels[0], { shortcut: 'CommandOrControl+Alt+M', state: 'Bogus' });
    expect(heard).toEqual([{ shortcut: 'CommandOrControl+Alt+M', state: 'Pressed' }]);
    await unregisterShortcut('CommandOrControl+Alt+M');
    expect(shell.listeners(channels[0])).toBe(0);

    await expect(registerShortcut('Shift+A', () => {})).rejects.toThrow('Shift alone');
    const registerCall = shell.calls.filter((c) => c.name === PLUGIN.shortcutRegister).at(-1);
    expect(shell.listeners(String(registerCall?.args.channel))).toBe(0);
  });
});

describe('notify', () => {
  it.each([
    ['granted already', true, 'granted', ['notify']],
    ['granted on request', false, 'granted', ['request_permission', 'notify']],
    ['refused', false, 'denied', ['request_permission']],
  ])('%s', async (_name, granted, answer, want) => {
    const shell = fakeShell({
      commands: {
        [PLUGIN.notificationGranted]: () => granted,
        [PLUGIN.notificationRequest]: () => answer,
        [PLUGIN.notify]: () => null,
      },
    }).install();
    await notify('Recording saved', '12 minutes');
    const ops = shell.names().map((n) => n.replace('plugin:notification|', ''));
    expect(ops).toEqual(['is_permission_granted', ...want]);
    const sent = shell.calls.find((c) => c.name === PLUGIN.notify);
    if (sent) expect(sent.args).toEqual({ title: 'Recording saved', body: '12 minutes' });
  });

  it('failures are silent', async () => {
    fakeShell({
      commands: {
        [PLUGIN.notificationGranted]: () => {
          throw 'no bus';
        },
      },
    }).install();
    await expect(notify('a', 'b')).resolves.toBeUndefined();
  });
});
