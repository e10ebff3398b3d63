import { describe, expect, it } from 'vitest';
import {
  maxSpeakersProblem,
  mcpToConfig,
  newServer,
  parsePairs,
  promptsFromConfig,
  promptsToConfig,
  publisher,
  serverFromConfig,
  storageFromConfig,
  storageToConfig,
  triggersFromConfig,
  triggersToConfig,
  webLink,
  type TriggersForm,
} from './settingsForms';

describe('storage form', () => {
  it('writes each number by its rule', () => {
    const f = storageFromConfig({});
    Object.assign(f, {
      diarizationMaxSpeakers: -3,
      workingHoursStart: 30,
      autoBriefingIntervalHours: Number.NaN,
      summaryMaxTokens: 0,
      silenceGapMinutes: 0.5,
      trashRetentionDays: -1,
    });
    expect(storageToConfig(f)).toMatchObject({
      diarization_max_speakers: 0,
      working_hours_start: 23,
      auto_briefing_interval_hours: 1,
      session_summary_max_tokens: 1200,
      recording_silence_gap_minutes: 0.5,
      trash_retention_days: 0,
      stt_engine: 'whisper',
    });
  });

  it('a mistyped key keeps its default', () => {
    const f = storageFromConfig({ save_transcripts: 'yes', working_hours_end: '5', stt_engine: 7 });
    expect([f.saveTranscripts, f.workingHoursEnd, f.sttEngine]).toEqual([false, 17, 'whisper']);
  });

  it('night-shift working hours (start after end) are kept; each end stays within 0 to 23', () => {
    const f = storageFromConfig({ working_hours_start: 22, working_hours_end: 6 });
    expect([f.workingHoursStart, f.workingHoursEnd]).toEqual([22, 6]);
    f.workingHoursEnd = 30;
    expect(storageToConfig(f)).toMatchObject({ working_hours_start: 22, working_hours_end: 23 });
  });

  it.each([
    [0, true],
    [20, true],
    [21, false],
    [-1, false],
    [2.5, false],
  ])('max speakers %d is accepted: %s', (n, ok) => expect(maxSpeakersProblem(n) === '').toBe(ok));
});

describe('triggers form', () => {
  const form = (rules: Partial<TriggersForm['rules'][number]>[]): TriggersForm => ({
    enabled: true,
    userNames: ' Sam, , Sammy ',
    questionAlertsEnabled: false,
    rules: rules.map((r) => ({
      label: '',
      category: null,
      destination: 'notes' as const,
      enabled: true,
      phrases: '',
      prompt: '',
      promptDefault: '',
      ...r,
    })),
  });

  it('drops rules without a label and phrases (an instruction alone too), trims the rest', () => {
    const out = triggersToConfig(
      form([
        {},
        { prompt: '  Capture decisions ' },
        { label: ' Decision ', phrases: 'we decided, , agreed ', prompt: '  ' },
      ]),
    );
    expect(out.user_names).toEqual(['Sam', 'Sammy']);
    expect(out.question_alerts_enabled).toBe(false);
    expect(out.rules).toEqual([
      {
        label: 'Decision',
        category: null,
        destination: 'notes',
        enabled: true,
        phrases: ['we decided', 'agreed'],
        prompt: null,
      },
    ]);
  });

  it('reads absent flags as on', () => {
    const f = triggersFromConfig({ rules: [{ label: 'A', phrases: ['x', 'y'] }] });
    expect(f.questionAlertsEnabled).toBe(true);
    expect(f.rules[0]).toMatchObject({ enabled: true, destination: 'notes', phrases: 'x, y' });
  });
});

describe('MCP servers', () => {
  it('computes ids from names, only safe characters, with a suffix when taken', () => {
    const form = {
      tokenBackend: 'keyring',
      servers: [
        newServer({ id: 'my-files', name: 'Old' }),
        newServer({ name: 'My Files', command: 'npx' }),
        newServer({ name: 'My  Files!', command: 'npx' }),
        newServer({ name: '../../Ünï', command: 'x' }),
        newServer({ name: '', url: 'https://x', transport: 'http' }),
        newServer({ name: '  ' }),
      ],
    };
    const out = mcpToConfig(form).servers as Array<Record<string, unknown>>;
    expect(out.map((s) => s.id)).toEqual(['my-files', 'my-files-2', 'my-files-3', 'n', 'server']);
    // written back into the rows, so a second save keeps them
    expect(form.servers[1].id).toBe('my-files-2');
    expect(out[4]).toMatchObject({ command: null, args: [], env: {}, url: 'https://x' });
  });

  it('keeps env and header values whole, commas and "=" included', () => {
    const s = serverFromConfig({
      id: 'a',
      name: 'A',
      transport: 'stdio',
      env: { TOKEN: 'a=b,c', ' PAD ': ' v ' },
      headers: { Authorization: 'Bearer x' },
    });
    const out = mcpToConfig({ servers: [s], tokenBackend: '' }).servers as Array<
      Record<string, unknown>
    >;
    expect(out[0].env).toEqual({ TOKEN: 'a=b,c', PAD: 'v' });
    expect(out[0].headers).toEqual({}); // stdio sends no headers
  });

  it('parses "KEY=value" text the documented way', () => {
    expect(parsePairs('A=1, B = x=y ,noequals,=lead, C=')).toEqual([
      { key: 'A', value: '1' },
      { key: 'B', value: 'x=y' },
      { key: 'C', value: '' },
    ]);
  });

  it.each([
    ['io.github.alice/files', 'alice (GitHub-verified)'],
    ['com.example.tools/x', 'tools.example.com (domain-verified)'],
    ['files', 'publisher unknown'],
  ])('publisher of %s', (name, text) => expect(publisher(name)).toBe(text));

  it.each([
    ['https://github.com/a/b', 'https://github.com/a/b'],
    ['HTTP://x.org', 'HTTP://x.org'],
    ['javascript:alert(1)', ''],
    ['file:///etc/passwd', ''],
    [null, ''],
  ])('only web links open: %s', (url, out) => expect(webLink(url)).toBe(out));
});

describe('prompts', () => {
  it('a prompt edited back to its default is saved as no override', () => {
    const [a, b, c] = promptsFromConfig({
      prompts: [
        { id: 'a', default: 'Hello.', override: 'Custom' },
        { id: 'b', default: 'Hi.', override: '' },
        { id: 'c', default: 'Yo.' },
        { label: 'no id' },
      ],
    });
    expect(a.text).toBe('Custom');
    expect(b.text).toBe('Hi.');
    a.text = '  Hello.  ';
    b.text = ' New text ';
    expect(promptsToConfig([a, b, c])).toEqual({ prompts: { a: '', b: 'New text', c: '' } });
  });
});
