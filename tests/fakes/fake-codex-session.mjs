#!/usr/bin/env node
// Fake codex for session tests. "exec" prints JSON lines for one turn and writes a rollout
// file under CODEX_HOME naming the model; "exec ... resume <id>" continues a thread;
// "login status", "debug models" and the two plug-in steps behave like the real program.
// FAKE_CODEX_SCENARIO: text (default) | fail (turn.failed) | die (exit 2 mid-turn).
// FAKE_CODEX_PLUGIN: ok (default) | fail-marketplace | fail-add.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const args = process.argv.slice(2);
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const home = process.env.CODEX_HOME || path.join(process.env.HOME || os.homedir(), '.codex');

if (args[0] === 'login' && args[1] === 'status') { process.stdout.write('Not logged in\n'); process.exit(1); }
if (args[0] === 'debug' && args[1] === 'models') {
  out({ models: [
    { slug: 'gpt-fake', display_name: 'GPT Fake', visibility: 'list' },
    { slug: 'gpt-hidden', display_name: 'Oculto', visibility: 'hide' },
    { slug: 'gpt-mini', display_name: '', visibility: 'list' },
  ] });
  process.exit(0);
}
if (args[0] === 'plugin') {
  const mode = process.env.FAKE_CODEX_PLUGIN || 'ok';
  if (args[1] === 'marketplace' && args[2] === 'add') {
    if (mode === 'fail-marketplace') { process.stderr.write('marketplace recusado\n'); process.exit(1); }
    fs.mkdirSync(home, { recursive: true });
    fs.writeFileSync(path.join(home, 'fake-marketplace-root'), args[3]);
    process.exit(0);
  }
  if (args[1] === 'add') {
    if (mode === 'fail-add') process.exit(4);
    const root = fs.readFileSync(path.join(home, 'fake-marketplace-root'), 'utf8');
    const version = JSON.parse(fs.readFileSync(path.join(root, '.codex-plugin', 'plugin.json'), 'utf8')).version;
    const market = args[2].split('@')[1];
    const dir = path.join(home, 'plugins', 'cache', market, 'vq-harness', version, '.codex-plugin');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'plugin.json'), JSON.stringify({ version }));
    process.exit(0);
  }
}
if (args[0] !== 'exec') { process.stderr.write('uso: codex exec\n'); process.exit(2); }

const dashdash = args.indexOf('--');
const prompt = dashdash >= 0 ? args[dashdash + 1] : args[args.length - 1];
const resumeAt = args.indexOf('resume');
const thread = resumeAt >= 0 && resumeAt < dashdash ? args[resumeAt + 1] : '0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001';
const modelAt = args.indexOf('-m');
const model = modelAt >= 0 && modelAt < dashdash ? args[modelAt + 1] : 'gpt-fake';
if (thread === 'missing') { process.stderr.write('Error: thread/resume failed: no rollout found for thread id missing\n'); process.exit(1); }

const day = path.join(home, 'sessions', '2026', '12', '17');
fs.mkdirSync(day, { recursive: true });
fs.appendFileSync(path.join(day, `rollout-2026-12-17T00-00-00-${thread}.jsonl`),
  JSON.stringify({ type: 'turn_context', payload: { model, cwd: process.cwd() } }) + '\n');

out({ type: 'thread.started', thread_id: thread });
out({ type: 'turn.started' });
const scenario = process.env.FAKE_CODEX_SCENARIO || 'text';
if (scenario === 'die') process.exit(2);
out({ type: 'item.completed', item: { id: 'item_0', type: 'reasoning', text: 'pensando' } });
out({ type: 'item.completed', item: { id: 'item_1', type: 'agent_message', text: 'codex: ' + prompt } });
if (scenario === 'fail') out({ type: 'turn.failed', error: { message: 'falhou' } });
else out({ type: 'turn.completed', usage: { input_tokens: 11, cached_input_tokens: 4, output_tokens: 6 } });
