// The settings area's changes (settings, provider, engine, diagnostics,
// onboarding, integrations) need the action helper's permit: a call without
// one does not type-check (the `@ts-expect-error` lines fail svelte-check
// when a change can be made without it), and each sends its change with it.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, json } from '../../test/fakeShell';
import { Actions, type Act } from './actions.svelte';
import * as settings from './settings';
import * as provider from './provider';
import * as engine from './engine';
import * as diagnostics from './diagnostics';
import * as onboarding from './onboarding';
import * as integrations from './integrations';

afterEach(() => vi.unstubAllGlobals());

// Never called: only type-checked.
export function withoutPermit(): void {
  // @ts-expect-error a change needs the permit
  void settings.writeGroup('storage', {});
  // @ts-expect-error a change needs the permit
  void settings.writeHotkeys({});
  // @ts-expect-error a change needs the permit
  void settings.startModelDownload('small.en', 'whisper');
  // @ts-expect-error a change needs the permit
  void settings.downloadSpeakerModels();
  // @ts-expect-error a change needs the permit
  void settings.discoverTools({});
  // @ts-expect-error a change needs the permit
  void settings.startMcpAuth({});
  // @ts-expect-error a change needs the permit
  void settings.logoutMcp({});
  // @ts-expect-error a change needs the permit
  void provider.testLlm();
  // @ts-expect-error a change needs the permit
  void provider.clearKey('openai');
  // @ts-expect-error a change needs the permit
  void provider.cancelLogin('codex');
  // @ts-expect-error a change needs the permit
  void provider.runClientAction('codex', 'login');
  // @ts-expect-error a change needs the permit
  void engine.startInstall();
  // @ts-expect-error a change needs the permit
  void engine.cancelPullRequest();
  // @ts-expect-error a change needs the permit
  void engine.warmEngine();
  // @ts-expect-error a change needs the permit
  void diagnostics.exportBundle();
  // @ts-expect-error a change needs the permit
  void diagnostics.setVerboseSession(true);
  // @ts-expect-error a change needs the permit
  void onboarding.completeOnboarding();
  // @ts-expect-error a change needs the permit
  void integrations.syncIntegration('i1');
  // @ts-expect-error a change needs the permit
  void integrations.deleteIntegration('i1');
  // @ts-expect-error a change needs the permit
  void integrations.writeProviderAuth('id', 'common');
  // @ts-expect-error only the helper makes a permit
  const forged: Act = Object.assign(() => true, { key: 'x' });
  void forged;
}

describe('changes of the settings area', () => {
  it.each<[string, (act: Act) => Promise<unknown>]>([
    ['PUT /config/storage', (act) => settings.writeGroup(act, 'storage', {})],
    ['PUT /config/hotkeys', (act) => settings.writeHotkeys(act, {})],
    ['PUT /config/llm/key', (act) => provider.saveKey(act, 'openai', 'k')],
    ['DELETE /config/llm/key?provider=openai', (act) => provider.clearKey(act, 'openai')],
    ['POST /engine/select-model', (act) => engine.selectEngineModel(act, 'm')],
    ['PUT /config/diagnostics', (act) => diagnostics.writeDiagnosticsConfig(act, {})],
    ['POST /config/onboarding/complete', (act) => onboarding.completeOnboarding(act)],
    ['POST /sync/i1', (act) => integrations.syncIntegration(act, 'i1')],
    ['PUT /config/provider-auth', (act) => integrations.writeProviderAuth(act, 'id', 'common')],
  ])('%s is sent with the permit the helper gave', async (want, change) => {
    const shell = fakeShell({ backend: () => json(200, {}) }).install();
    await new Actions().run('change', change);
    expect(shell.requests()).toEqual([want]);
  });
});
