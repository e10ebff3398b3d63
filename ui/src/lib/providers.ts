// The AI providers' labels, by the id the backend knows them by.
export const PROVIDER_LABELS: Readonly<Record<string, string>> = Object.freeze({
  codex: 'ChatGPT — Codex',
  claude_cli: 'Claude — Claude Code',
  local: 'Local (built-in) — no setup',
  anthropic: 'Anthropic API',
  openai: 'OpenAI API',
  ollama: 'Local (Ollama)',
  openai_compatible: 'OpenAI-compatible',
});

export function providerLabel(id: string): string {
  return Object.hasOwn(PROVIDER_LABELS, id) ? PROVIDER_LABELS[id] : id;
}
