#!/usr/bin/env node
// Fake claude for session tests: speaks stream-json on stdin/stdout like the real
// program. The scenario comes from FAKE_CLAUDE_SCENARIO:
//   text        each message gets a text reply and a result with usage and cost
//   tool        a tool_use block and an auto-allowed Read request before the reply
//   permission  asks for Bash; replies "permitido"/"negado"; then asks for Bash again
//   question    asks an AskUserQuestion on its first turn and replies with the answers it got;
//               later turns get a text reply, so a message delivered mid-turn ends the turn
//   die         starts replying and exits with code 3 in the middle of the turn
//   silent      writes nothing and exits 0 at once
//   api-error   every turn fails as a refused API call does: claude's own assistant message
//               for it, then an error result; at the end of its input it exits 1
//   deltas      FAKE_CLAUDE_DELTAS text lines (default 1000) then a result; at most
//               FAKE_CLAUDE_DELTA_RATE lines per second when that is set (default: unpaced)
// Model changes: FAKE_CLAUDE_MODEL = ok (default) | fail | silent.
// FAKE_CLAUDE_LOG, when set, receives every line read from stdin.
// As the real claude does (see tests/core_sessions/fixtures/real), a resumed session's
// total_cost_usd starts from what the conversation had cost (kept per session id under
// HOME), each result also gives the cost since the previous one, a resume of an unknown
// session fails with an error result and exit 1, and after a failed last turn the end of
// input exits 1.
// FAKE_CLAUDE_STRAGGLER, when set, names a file that receives the fake's pid and the pid
// of a child it leaves running in the background, as a tool of the real program may; the
// file is written beside and renamed, so a reader never finds half of it. With
// FAKE_CLAUDE_STRAGGLER_OUTPUT=held that child shares the fake's standard output, as a
// server started by a tool may, so the output stays open after the fake has ended.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { performance } from 'node:perf_hooks';

const args = process.argv.slice(2);
const scenario = process.env.FAKE_CLAUDE_SCENARIO || 'text';
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

if (args.includes('--version')) {
  process.stdout.write((process.env.FAKE_CLAUDE_VERSION || '2.1.400 (Claude Code)') + '\n');
  process.exit(0);
}

const resumeAt = args.indexOf('--resume');
const resumeId = resumeAt >= 0 ? args[resumeAt + 1] : '';
const modelAt = args.indexOf('--model');
let model = modelAt >= 0 ? args[modelAt + 1] : 'claude-sonnet-fake';
const sessionId = resumeId || 'fake-claude-0001';
const listing = args.includes('--tools');

if (scenario === 'silent' && !listing) process.exit(0);

if (process.env.FAKE_CLAUDE_STRAGGLER && !listing) {
  const held = process.env.FAKE_CLAUDE_STRAGGLER_OUTPUT === 'held';
  const child = spawn('sleep', ['300'], { stdio: ['ignore', held ? 'inherit' : 'ignore', 'ignore'] });
  child.unref();
  const file = process.env.FAKE_CLAUDE_STRAGGLER;
  fs.writeFileSync(file + '.tmp', `${process.pid} ${child.pid}\n`);
  fs.renameSync(file + '.tmp', file);
}

const rl = readline.createInterface({ input: process.stdin });
const waiting = new Map();
let nextReq = 1;
const costFile = path.join(process.env.HOME || os.homedir(), '.claude', 'fake-costs', sessionId);
let costSoFar = resumeId && fs.existsSync(costFile) ? Number(fs.readFileSync(costFile, 'utf8')) : 0;
let lastTurnFailed = false;
let turn = 0;
const queue = [];
let busy = false;

function ask(request) {
  const id = 'req-' + nextReq++;
  out({ type: 'control_request', request_id: id, request });
  return new Promise((resolve) => waiting.set(id, resolve));
}

function result(text, isError = false) {
  costSoFar = Number((costSoFar + 0.01).toFixed(2));
  fs.mkdirSync(path.dirname(costFile), { recursive: true });
  fs.writeFileSync(costFile, String(costSoFar));
  lastTurnFailed = isError;
  const since = { inputTokens: 10, outputTokens: 5, cacheReadInputTokens: 2, cacheCreationInputTokens: 1, costUSD: 0.01 };
  out({
    type: 'result', subtype: 'success', session_id: sessionId, is_error: isError, result: text,
    usage: { input_tokens: 10, output_tokens: 5, cache_read_input_tokens: 2, cache_creation_input_tokens: 1 },
    total_cost_usd: costSoFar,
    model_usage_since_last_result: { [model]: since },
  });
}
const say = (text) => out({ type: 'assistant', message: { content: [{ type: 'text', text }] } });

async function turnFor(content) {
  turn++;
  if (resumeId === 'missing') {
    process.stderr.write('No conversation found with session ID: missing\n');
    out({ type: 'result', subtype: 'error_during_execution', is_error: true, session_id: sessionId, num_turns: 0,
      errors: ['No conversation found with session ID: missing'], total_cost_usd: 0,
      usage: { input_tokens: 0, output_tokens: 0, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 } });
    process.exit(1);
  }
  out({ type: 'system', subtype: 'init', session_id: sessionId, model });
  switch (scenario) {
    case 'tool': {
      out({ type: 'assistant', message: { content: [{ type: 'tool_use', name: 'Read', input: { file_path: 'README.md' } }] } });
      const r = await ask({ subtype: 'can_use_tool', tool_name: 'Read', input: { file_path: 'README.md' } });
      say('li o arquivo: ' + r.response.behavior);
      break;
    }
    case 'permission': {
      const r = await ask({ subtype: 'can_use_tool', tool_name: 'Bash', input: { command: 'make test' } });
      say(r.response.behavior === 'allow' ? 'permitido' : 'negado');
      if (r.response.behavior === 'allow') {
        const again = await ask({ subtype: 'can_use_tool', tool_name: 'Bash', input: { command: 'make lint' } });
        say('de novo: ' + again.response.behavior);
      }
      break;
    }
    case 'question': {
      // Whether a message sent while the question is open reaches this process before or
      // after the first result depends on scheduling; asking only once keeps both orders
      // ending in a turn.
      if (turn > 1) {
        say('Olá! Recebi: ' + content);
        break;
      }
      const r = await ask({
        subtype: 'can_use_tool', tool_name: 'AskUserQuestion',
        input: { questions: [{ question: 'Qual banco?', header: 'Banco', multiSelect: false,
          options: [{ label: 'SQLite', description: 'arquivo' }, { label: 'Postgres' }] }] },
      });
      say('respostas: ' + JSON.stringify(r.response.updatedInput.answers));
      break;
    }
    case 'api-error': {
      const text = 'API Error: Request rejected (429) · Number of request tokens has exceeded your per-minute rate limit';
      out({ type: 'assistant', message: { model: '<synthetic>', role: 'assistant', content: [{ type: 'text', text }] },
        session_id: sessionId, error: 'rate_limit', is_api_error_message: true, api_error_status: 429 });
      lastTurnFailed = true;
      out({ type: 'result', subtype: 'success', session_id: sessionId, is_error: true, result: text, total_cost_usd: costSoFar,
        usage: { input_tokens: 0, output_tokens: 0, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 },
        model_usage_since_last_result: {} });
      return;
    }
    case 'die':
      say('começando...');
      process.exit(3);
      break;
    case 'deltas': {
      // Each delta carries the wall-clock time it was written, for latency measurements.
      const n = Number(process.env.FAKE_CLAUDE_DELTAS || 1000);
      const rate = Number(process.env.FAKE_CLAUDE_DELTA_RATE || 0);
      const start = performance.now();
      for (let i = 0; i < n; i++) {
        if (rate > 0) {
          const due = start + (i * 1000) / rate;
          const wait = due - performance.now();
          if (wait > 0.5) await new Promise((r) => setTimeout(r, wait));
        }
        const t = performance.timeOrigin + performance.now();
        if (!process.stdout.write(JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text: 'd' + i + ' t=' + t.toFixed(3) }] } }) + '\n'))
          await new Promise((r) => process.stdout.once('drain', r));
      }
      break;
    }
    default:
      say('Olá! Recebi: ' + content);
  }
  result('ok');
}

async function pump() {
  if (busy) return;
  busy = true;
  while (queue.length) await turnFor(queue.shift());
  busy = false;
}

rl.on('line', (line) => {
  if (process.env.FAKE_CLAUDE_LOG) fs.appendFileSync(process.env.FAKE_CLAUDE_LOG, line + '\n');
  let msg;
  try { msg = JSON.parse(line); } catch { return; }
  if (msg.type === 'control_response') {
    const r = msg.response || {};
    const w = waiting.get(r.request_id);
    if (w) { waiting.delete(r.request_id); w(r); }
    return;
  }
  if (msg.type === 'control_request') {
    const sub = msg.request && msg.request.subtype;
    if (sub === 'initialize') {
      out({ type: 'control_response', response: { subtype: 'success', request_id: msg.request_id, response: {
        commands: [], models: [
          { value: 'default', displayName: 'Default (recommended)' },
          { value: 'opus', displayName: 'Opus' },
          { value: 'haiku', displayName: '' },
        ] } } });
      return;
    }
    if (sub === 'set_model') {
      const mode = process.env.FAKE_CLAUDE_MODEL || 'ok';
      if (mode === 'silent') return;
      if (mode === 'fail') {
        out({ type: 'control_response', response: { subtype: 'error', request_id: msg.request_id, error: 'modelo não existe: ' + msg.request.model } });
        return;
      }
      model = msg.request.model === 'default' ? 'claude-sonnet-fake' : msg.request.model;
      out({ type: 'control_response', response: { subtype: 'success', request_id: msg.request_id, response: { model } } });
      return;
    }
    return;
  }
  if (msg.type === 'user') {
    if (msg.uuid) out({ type: 'user', uuid: msg.uuid, message: msg.message });
    queue.push(msg.message && msg.message.content);
    pump();
  }
});
rl.on('close', async () => {
  while (busy) await new Promise((r) => setTimeout(r, 5));
  // What a pipe has not taken yet is lost at exit, as the end of a long turn would be:
  // the exit waits until it is out.
  process.stdout.write('', () => process.exit(lastTurnFailed ? 1 : 0));
});
