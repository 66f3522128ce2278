#!/usr/bin/env node
// Fake codex for session tests. "exec" prints JSON lines for one turn and writes a rollout
// file under CODEX_HOME naming the model and the thread's token total; "exec ... resume
// <id>" continues a thread; "login status", "debug models" and the two plug-in steps behave
// like the real program. As the real codex does (see tests/core_sessions/fixtures/real):
// "turn.completed" carries the thread's running total, with the cached tokens inside the
// input tokens; retries are "error" records; a failed turn exits 1; a thread that cannot
// be resumed fails on standard error before printing anything.
// FAKE_CODEX_SCENARIO: text (default) | fail (retries, then turn.failed; with FAKE_CODEX_RETRY_GATE
// set to a path, the retries stop after the first until that file exists) | fail-first (only a thread's first turn fails) | die (exit 2 mid-turn).
// FAKE_CODEX_COMMAND: ok (default) | fails (the turn's command exits 2, as "ls" of a missing file).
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
process.stderr.write('Reading additional input from stdin...\n');
if (thread === 'missing') {
  process.stderr.write('Error: thread/resume: thread/resume failed: no rollout found for thread id missing (code -32600)\n\nStack backtrace:\n   0: <unknown>\n');
  process.exit(1);
}

const day = path.join(home, 'sessions', '2026', '12', '17');
fs.mkdirSync(day, { recursive: true });
const rollout = path.join(day, `rollout-2026-12-17T00-00-00-${thread}.jsonl`);
let total = { input_tokens: 0, cached_input_tokens: 0, cache_write_input_tokens: 0, output_tokens: 0, reasoning_output_tokens: 0 };
if (fs.existsSync(rollout))
  for (const line of fs.readFileSync(rollout, 'utf8').split('\n')) {
    try {
      const v = JSON.parse(line);
      if (v.payload && v.payload.type === 'token_count') total = v.payload.info.total_token_usage;
    } catch { /* not a record */ }
  }
fs.appendFileSync(rollout, JSON.stringify({ type: 'turn_context', payload: { model, cwd: process.cwd() } }) + '\n');

out({ type: 'thread.started', thread_id: thread });
out({ type: 'turn.started' });
const scenario = process.env.FAKE_CODEX_SCENARIO || 'text';
if (scenario === 'die') process.exit(2);
// "fail-first": the thread's first turn fails, a resumed turn answers.
if (scenario === 'fail' || (scenario === 'fail-first' && resumeAt < 0)) {
  const why = 'exceeded retry limit, last status: 429 Too Many Requests';
  // The real program's backoff holds its retry notice on screen for seconds; a test that
  // looks at it opens the gate once it has, instead of every retry waiting a fixed time.
  const gate = process.env.FAKE_CODEX_RETRY_GATE;
  for (let i = 1; i <= 5; i++) {
    out({ type: 'error', message: `Reconnecting... ${i}/5 (${why})` });
    if (gate && i === 1)
      for (const end = Date.now() + 120000; !fs.existsSync(gate) && Date.now() < end; )
        await new Promise((r) => setTimeout(r, 50));
  }
  out({ type: 'error', message: why });
  out({ type: 'turn.failed', error: { message: why } });
  process.exit(1);
}
const fails = process.env.FAKE_CODEX_COMMAND === 'fails';
const command = fails ? "/bin/bash -lc 'ls nao-existe.md'" : "/bin/bash -lc 'ls -1'";
out({ type: 'item.started', item: { id: 'item_0', type: 'command_execution', command, aggregated_output: '', exit_code: null, status: 'in_progress' } });
out({ type: 'item.completed', item: fails
  ? { id: 'item_0', type: 'command_execution', command, aggregated_output: "ls: cannot access 'nao-existe.md': No such file or directory\n", exit_code: 2, status: 'failed' }
  : { id: 'item_0', type: 'command_execution', command, aggregated_output: 'README.md\n', exit_code: 0, status: 'completed' } });
out({ type: 'item.completed', item: { id: 'item_1', type: 'agent_message', text: 'codex: ' + prompt } });
total = { ...total, input_tokens: total.input_tokens + 11, cached_input_tokens: total.cached_input_tokens + 4, output_tokens: total.output_tokens + 6 };
fs.appendFileSync(rollout, JSON.stringify({ type: 'event_msg', payload: { type: 'token_count', info: { total_token_usage: total } } }) + '\n');
out({ type: 'turn.completed', usage: total });
