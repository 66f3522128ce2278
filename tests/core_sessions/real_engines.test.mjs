// The recorded output of the real engines (fixtures/real, see record/record.mjs and
// fixtures/real/agent-*.json for the Cursor agent's documented format) replayed through
// the built norvane-core: the core is given the requests of the recording and each engine
// process it starts prints what the real program printed. No network and no real program.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { runSteps } from './record/cases.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const core = process.env.NORVANE_CORE || path.resolve(process.env.NORVANE_BUILD_DIR || 'build', 'norvane-core');
const replayer = path.join(here, 'replay_engine.mjs');
// Another folder of recordings (a newer engine's, before its pin moves) may be replayed instead.
const fixtures = process.env.NORVANE_REAL_FIXTURES || path.join(here, 'fixtures', 'real');

const live = new Set();
after(() => { for (const p of live) p.kill('SIGKILL'); });

// Replays one fixture; resolves with the core's events.
async function replay(name) {
  const fixture = JSON.parse(fs.readFileSync(path.join(fixtures, name + '.json'), 'utf8'));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'nv-real-'));
  const dirs = { project: path.join(work, 'projeto'), home: path.join(work, 'home'), harness: path.join(work, 'harness'), state: path.join(work, 'replay') };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(path.join(dirs.harness, '.claude-plugin'));
  fs.writeFileSync(path.join(dirs.harness, '.claude-plugin', 'plugin.json'), '{"name":"vq-harness","version":"9.9.9"}');
  const env = { ...process.env, HOME: dirs.home, NORVANE_REPLAY: path.join(fixtures, name + '.json'), NORVANE_REPLAY_STATE: dirs.state, NORVANE_REPLAY_WORK: work };
  delete env.CODEX_HOME;
  delete env.CURSOR_CONFIG_DIR;
  const proc = spawn(core, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  live.add(proc);
  const exited = new Promise((resolve) => proc.on('exit', (code) => { live.delete(proc); resolve(code); }));
  const c = {
    events: [],
    waiters: [],
    send(obj) { proc.stdin.write(JSON.stringify(obj) + '\n'); },
    wait(pred, from, ms = 60000) {
      const seen = this.events.slice(from).find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${name}: sem o evento esperado; eventos: ${JSON.stringify(this.events, null, 1)}`)), ms);
        this.waiters.push((ev) => { if (pred(ev)) { clearTimeout(timer); resolve(ev); return true; } return false; });
      });
    },
  };
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    const ev = JSON.parse(line);
    c.events.push(ev);
    c.waiters = c.waiters.filter((w) => !w(ev));
  });
  c.send({ type: 'core.init', harnessRoot: dirs.harness, dataDir: path.join(work, 'data') });
  await runSteps(c, { engine: fixture.engine, steps: fixture.steps }, { project: dirs.project, enginePath: replayer, pathEnv: process.env.PATH });
  c.send({ type: 'core.cancelAll' });
  proc.stdin.end();
  assert.equal(await exited, 0);
  fs.rmSync(work, { recursive: true, force: true });
  return { events: c.events.map((e) => JSON.parse(JSON.stringify(e).split(work).join('$WORK'))), fixture };
}

const of = (events, type) => events.filter((e) => e.type === type);
const errors = (events) => of(events, 'error').map((e) => e.message);
const tools = (events) => of(events, 'tool.use').map((e) => [e.name, e.input_summary]);
const sumUsage = (list) => list.reduce((a, u) => ({
  input_tokens: a.input_tokens + u.input_tokens,
  output_tokens: a.output_tokens + u.output_tokens,
  cache_read_input_tokens: a.cache_read_input_tokens + u.cache_read_input_tokens,
  cache_creation_input_tokens: a.cache_creation_input_tokens + u.cache_creation_input_tokens,
}), { input_tokens: 0, output_tokens: 0, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 });

// What the stand-in charged, as usage records: OpenAI's input tokens hold the cached ones.
function charged(fixture) {
  return sumUsage((fixture.charged || []).filter((c) => c.usage).map(({ usage: u }) => (u.cached_tokens === undefined ? u : {
    input_tokens: u.input_tokens - u.cached_tokens, output_tokens: u.output_tokens,
    cache_read_input_tokens: u.cached_tokens, cache_creation_input_tokens: 0,
  })));
}

// claude's own total for the conversation: the last result it printed, in its last process.
function claudeTotal(fixture) {
  let total = 0;
  for (const p of fixture.processes)
    for (const s of p.io)
      if (s.out && s.out.includes('"type":"result"')) total = JSON.parse(s.out).total_cost_usd;
  return total;
}

const messageStates = (events) => of(events, 'session.message').map((e) => e.state);
const turnUsage = (events) => of(events, 'session.turn').map((t) => [t.is_error, t.usage.input_tokens, t.usage.output_tokens, t.usage.cache_read_input_tokens]);

// The Portuguese sentences that lead the failures users meet; the engine's words follow.
const lead = {
  key: 'A engine recusou a chave de API ou não está autenticada; defina a chave em Configurações › Assistentes de IA. Detalhe: ',
  rate: 'O serviço do modelo limitou as requisições; aguarde um pouco e tente de novo. Detalhe: ',
  usage: 'O limite de uso da conta foi atingido; tente de novo quando ele for renovado ou revise o plano. Detalhe: ',
  long: 'A conversa ficou longa demais para o modelo; comece uma conversa nova. Detalhe: ',
  gone: 'A engine não tem mais esta conversa; comece uma conversa nova. Detalhe: ',
};

const texts = (events) => of(events, 'message.text').map((e) => e.text);
const statusLines = (events) => of(events, 'session.status').map((e) => e.text);

// claude's own count of a turn's calls, from each result's figures since the one before.
function claudeCounted(fixture) {
  const list = [];
  for (const p of fixture.processes)
    for (const s of p.io)
      if (s.out && s.out.includes('"type":"result"'))
        for (const m of Object.values(JSON.parse(s.out).model_usage_since_last_result || {}))
          list.push({ input_tokens: m.inputTokens, output_tokens: m.outputTokens,
            cache_read_input_tokens: m.cacheReadInputTokens, cache_creation_input_tokens: m.cacheCreationInputTokens });
  return sumUsage(list);
}

// A turn the user stopped: no error said, the turn and the session stopped rather than failed.
function stoppedByUser(ev) {
  assert.deepEqual(errors(ev), []);
  assert.deepEqual(of(ev, 'session.turn').map((t) => [t.is_error, t.cancelled]), [[false, true]]);
  assert.deepEqual(of(ev, 'session.result').map((r) => [r.is_error, r.cancelled]), [[false, true]]);
  // What the stop cut short did not fail either.
  assert.deepEqual(of(ev, 'tool.failed'), []);
}

// Each case: what the user must see, beyond the checks every case gets (the sessions'
// tokens equal what the stand-in charged, or what the case says the engine counted;
// claude's sessions add up to claude's own total; every session ends once).
const cases = [
  ['claude-two-turns', (ev) => {
    assert.deepEqual(errors(ev), []);
    assert.deepEqual(of(ev, 'session.turn').map((t) => t.is_error), [false, false]);
  }],
  ['claude-resume', (ev) => {
    // Two sessions, each one call of the same size: each costs the same.
    const costs = of(ev, 'session.result').map((r) => r.cost_usd);
    assert.equal(costs.length, 2);
    assert.equal(costs[0], costs[1]);
  }],
  ['claude-resume-missing', (ev) => {
    // The reason once: claude's exit 1 after it says nothing more.
    assert.deepEqual(errors(ev), [lead.gone + 'claude terminou o turno com erro: No conversation found with session ID: 0badc0de-0000-4000-8000-000000000000']);
    assert.equal(messageStates(ev).at(-1), 'returned');
  }],
  ['claude-permission', (ev) => {
    assert.deepEqual(of(ev, 'permission.request').map((e) => [e.tool, e.input_summary]), [['Bash', 'echo oi > saida.txt']]);
    assert.deepEqual(tools(ev), [['Bash', 'echo oi > saida.txt']]);
    assert.deepEqual(errors(ev), []);
  }],
  ['claude-question', (ev) => {
    assert.equal(of(ev, 'ask.user')[0].questions[0].question, 'Qual banco?');
    assert.deepEqual(tools(ev), []);
    assert.deepEqual(of(ev, 'message.text').map((e) => e.text), ['Vamos de SQLite.']);
  }],
  ['claude-rate-limit', (ev) => {
    assert.deepEqual(errors(ev), [lead.rate + 'claude terminou o turno com erro: API Error: Request rejected (429) · Number of request tokens has exceeded your per-minute rate limit']);
    assert.deepEqual(of(ev, 'message.text').map((e) => e.text), ['Agora deu certo.']);
    assert.deepEqual(of(ev, 'session.turn').map((t) => t.is_error), [true, false]);
    assert.equal(of(ev, 'session.result')[0].is_error, false);
  }],
  ['claude-bad-key', (ev) => {
    // The key is the engine's; the user ended the session after the failed turn.
    assert.deepEqual(errors(ev), [lead.key + 'claude terminou o turno com erro: Invalid API key · Fix external API key']);
    assert.deepEqual(of(ev, 'message.text'), []);
  }],
  ['claude-max-turns', (ev) => {
    assert.ok(errors(ev).includes('claude terminou o turno com erro: Reached maximum number of turns (1)'), errors(ev).join('\n'));
  }],
  ['claude-max-budget', (ev) => {
    assert.ok(errors(ev).includes('claude terminou o turno com erro: Reached maximum budget ($0.01)'), errors(ev).join('\n'));
  }],
  ['claude-stop-tool', (ev) => {
    stoppedByUser(ev);
    assert.deepEqual(tools(ev), [['Bash', 'sleep 30']]);
  }],
  ['claude-stop-text', (ev) => {
    stoppedByUser(ev);
    assert.equal(texts(ev)[0], 'Começo da resposta.');
  }, {
    // claude counts the words of the reply it cut short, which the stand-in never billed.
    tokens: claudeCounted,
  }],
  ['claude-stop-permission', (ev) => {
    stoppedByUser(ev);
    assert.deepEqual(of(ev, 'permission.request').map((e) => e.tool), ['Bash']);
    assert.ok(!of(ev, 'session.waiting').some((e) => e.pending === false), 'o pedido ficou sem resposta');
  }],
  ['claude-subagent', (ev) => {
    // The sub-agent's words are its answer to the assistant, never the reply.
    assert.deepEqual(texts(ev), ['Vou delegar.', 'O sub-agente está lendo o README.', 'O sub-agente leu o README: é um projeto de exemplo.']);
    const task = of(ev, 'tool.use').find((e) => e.name === 'Task');
    assert.ok(task && task.tool_use_id, JSON.stringify(tools(ev)));
    assert.deepEqual(of(ev, 'tool.use').filter((e) => e.parent_tool_use_id).map((e) => [e.name, e.parent_tool_use_id]),
      [['Read', task.tool_use_id]]);
    assert.ok(!of(ev, 'tool.use').find((e) => e.name === 'Task').parent_tool_use_id);
    // Both results of the turn (before and after the sub-agent's end) are one turn.
    assert.deepEqual(of(ev, 'session.turn').map((t) => [t.turn, t.is_error]), [[1, false]]);
    assert.deepEqual(errors(ev), []);
  }],
  ['claude-compact', (ev) => {
    // The turn that only compacted shows what claude said of it, and its calls count.
    assert.deepEqual(texts(ev), ['Olá!', 'Compacted']);
    assert.deepEqual(of(ev, 'session.turn').map((t) => t.usage.input_tokens), [2000, 900]);
    assert.deepEqual(errors(ev), []);
  }],
  ['claude-tools-one-fails', (ev) => {
    assert.deepEqual(tools(ev), [['Read', '$WORK/projeto/README.md'], ['Read', '$WORK/projeto/nao-existe.md'], ['Write', '$WORK/projeto/notas.md']]);
    const failed = new Set(of(ev, 'tool.failed').map((e) => e.tool_use_id));
    assert.deepEqual(of(ev, 'tool.use').filter((e) => failed.has(e.tool_use_id)).map((e) => e.input_summary), ['$WORK/projeto/nao-existe.md']);
    assert.deepEqual(errors(ev), []);
  }],
  ['claude-plan', (ev) => {
    // The approval asked with an empty input shows the plan of its tool use.
    assert.deepEqual(of(ev, 'permission.request').map((e) => [e.tool, e.input_summary, e.plan]),
      [['ExitPlanMode', '# Plano\n\n1. Criar notas.md\n2. Atualizar o README', '# Plano\n\n1. Criar notas.md\n2. Atualizar o README']]);
    assert.deepEqual(texts(ev), ['Plano aprovado; começando.']);
  }],
  ['claude-plan-file', (ev) => {
    // The plan written to claude's plan file comes with the approval itself.
    const plan = '# Plano\n\n1. Criar notas.md\n2. Atualizar o README\n';
    assert.deepEqual(of(ev, 'permission.request').map((e) => [e.tool, e.plan]), [['ExitPlanMode', plan]]);
    assert.deepEqual(texts(ev), ['Plano aprovado; começando.']);
    assert.deepEqual(errors(ev), []);
  }],
  ['claude-bad-key-retry', (ev) => {
    assert.deepEqual(statusLines(ev), [
      'nova tentativa 1 de 2 em 0,5 s — erro 401 (authentication_failed)',
      'nova tentativa 2 de 2 em 1,2 s — erro 401 (authentication_failed)',
    ]);
    assert.deepEqual(errors(ev), [lead.key + 'claude terminou o turno com erro: Invalid API key · Fix external API key']);
  }],
  ['claude-overloaded', (ev) => {
    assert.deepEqual(statusLines(ev), ['nova tentativa 1 de 3 em 0,5 s — erro 529 (overloaded)', 'nova tentativa 2 de 3 em 1,2 s — erro 529 (overloaded)']);
    assert.deepEqual(texts(ev), ['Respondi depois de esperar.']);
    assert.deepEqual(errors(ev), []);
  }],
  ['codex-two-turns', (ev) => {
    assert.deepEqual(of(ev, 'session.turn').map((t) => t.usage.input_tokens + t.usage.cache_read_input_tokens), [2500, 2500]);
    assert.deepEqual(errors(ev), []);
  }],
  ['codex-resume', (ev) => {
    assert.deepEqual(of(ev, 'session.result')[1].usage,
      { input_tokens: 2000, output_tokens: 50, cache_read_input_tokens: 1000, cache_creation_input_tokens: 0 });
  }],
  ['codex-resume-missing', (ev) => {
    assert.deepEqual(errors(ev), [lead.gone + 'codex terminou com exit 1: Error: thread/resume: thread/resume failed: no rollout found for thread id 0badc0de-0000-7000-8000-000000000000 (code -32600)']);
    assert.deepEqual(messageStates(ev), ['returned']);
  }],
  ['codex-shell', (ev) => {
    assert.deepEqual(tools(ev), [['Bash', 'ls -1']]);
    assert.ok(ev.findIndex((e) => e.type === 'tool.use') < ev.findIndex((e) => e.type === 'session.turn'));
  }],
  ['codex-file-change', (ev) => {
    assert.deepEqual(tools(ev), [['Edit', 'README.md (alterado), notas.md (criado)']]);
  }],
  ['codex-web-search', (ev) => {
    assert.deepEqual(tools(ev), [['WebSearch', 'libuv process groups']]);
  }],
  ['codex-rate-limit', (ev) => {
    assert.deepEqual(of(ev, 'session.status').map((e) => e.text.slice(0, 17)),
      ['Reconnecting... 1', 'Reconnecting... 2', 'Reconnecting... 3', 'Reconnecting... 4', 'Reconnecting... 5']);
    assert.deepEqual(errors(ev), [lead.rate + 'codex terminou o turno com erro: exceeded retry limit, last status: 429 Too Many Requests']);
    // The failed turn left the session open: the next message went to the same session.
    assert.deepEqual(of(ev, 'session.turn').map((t) => [t.sessionId, t.turn, t.is_error]), [['s1', 1, true], ['s1', 2, false]]);
    assert.deepEqual(messageStates(ev), ['delivered']);
    assert.equal(of(ev, 'session.result')[0].is_error, false);
  }],
  ['codex-bad-key', (ev) => {
    assert.deepEqual(errors(ev), [lead.key + 'codex terminou o turno com erro: unexpected status 401 Unauthorized: Incorrect API key provided: sk-te***0001., url: http://127.0.0.1:$PORT/v1/responses']);
    assert.equal(of(ev, 'session.result')[0].is_error, true);
  }],
  ['codex-command-fails', (ev) => {
    // The command's line says it failed; the turn itself went well.
    assert.deepEqual(of(ev, 'tool.use').map((e) => [e.name, e.input_summary, e.tool_use_id]), [['Bash', 'ls nao-existe.md', '1:item_0']]);
    assert.deepEqual(of(ev, 'tool.failed').map((e) => e.tool_use_id), ['1:item_0']);
    assert.ok(ev.findIndex((e) => e.type === 'tool.failed') < ev.findIndex((e) => e.type === 'session.turn'));
    assert.deepEqual(errors(ev), []);
  }],
  ['codex-files-change', (ev) => {
    // One change of three files is one line; the patch codex could not apply shows no line.
    assert.deepEqual(of(ev, 'tool.use').map((e) => [e.name, e.input_summary, e.tool_use_id]),
      [['Edit', 'README.md (alterado), docs/guia.md (criado), notas.md (criado)', '1:item_0']]);
    assert.deepEqual(of(ev, 'tool.failed'), []);
    assert.deepEqual(errors(ev), []);
  }],
  ['codex-fails-after-work', (ev) => {
    assert.deepEqual(errors(ev), [lead.long + "codex terminou o turno com erro: Codex ran out of room in the model's context window. Start a new thread or clear earlier history before retrying."]);
    // The failed turn's call is its own, though codex reports no usage for it.
    assert.deepEqual(turnUsage(ev), [[true, 2000, 30, 0], [false, 400, 10, 2000]]);
    assert.deepEqual(tools(ev), [['Bash', 'ls -1']]);
  }],
  ['codex-resume-model', (ev) => {
    assert.deepEqual(of(ev, 'session.notice').map((e) => e.text), [
      'This session was recorded with model `gpt-5.5` but is resuming with `gpt-5.4`. Consider switching back to `gpt-5.5` as it may affect Codex performance.',
      'Model metadata for `gpt-5.4` not found. Defaulting to fallback metadata; this can degrade performance and cause issues.',
    ]);
    assert.deepEqual(errors(ev), []);
    assert.deepEqual(of(ev, 'session.result').map((r) => r.model), ['gpt-5.5', 'gpt-5.4']);
  }],
  ['codex-stop-command', (ev) => {
    // codex exits 1 without a turn once interrupted: the turn and the session stopped, and
    // the call it made still counts (the stand-in's charge, checked for every case).
    stoppedByUser(ev);
    assert.deepEqual(tools(ev), [['Bash', 'sleep 30']]);
    assert.deepEqual(turnUsage(ev), [[false, 2000, 20, 0]]);
  }],
  ['codex-usage-limit', (ev) => {
    assert.deepEqual(errors(ev), [lead.usage + 'codex terminou o turno com erro: You’ve hit your usage limit. Upgrade to Pro (https://chatgpt.com/explore/pro), visit https://chatgpt.com/settings/usage to purchase more credits or try again later.']);
    assert.deepEqual(turnUsage(ev), [[true, 0, 0, 0]]);
  }],
  ['agent-tools', (ev) => {
    assert.deepEqual(tools(ev), [['Read', 'README.md'], ['shell', 'npm test'], ['Write', 'notas.md']]);
    assert.deepEqual(of(ev, 'message.text').map((e) => e.text), ['Vou ler o README.', 'Criei notas.md.', 'Segundo turno.']);
    assert.deepEqual(of(ev, 'session.turn').map((t) => [t.turn, t.is_error]), [[1, false], [2, false]]);
  }],
];

for (const [name, check, { tokens = charged } = {}] of cases) {
  test(`engine real gravado: ${name}`, async () => {
    const { events, fixture } = await replay(name);
    const results = of(events, 'session.result');
    const sessions = new Set(events.filter((e) => e.sessionId).map((e) => e.sessionId));
    assert.equal(results.length, sessions.size, JSON.stringify(events, null, 1));
    if (fixture.charged) assert.deepEqual(sumUsage(results.map((r) => r.usage)), tokens(fixture));
    // codex reports no cost: its sessions carry none, never a free 0 (but one that ran no turn).
    if (fixture.engine === 'codex')
      for (const r of results) assert.ok(r.cost_usd === null || (r.cost_usd === 0 && Object.values(r.usage).every((n) => n === 0)), JSON.stringify(r));
    if (fixture.engine === 'claude') {
      const spent = results.reduce((a, r) => a + r.cost_usd, 0);
      assert.ok(Math.abs(spent - claudeTotal(fixture)) < 1e-9, `${spent} != ${claudeTotal(fixture)}`);
    }
    check(events.map((e) => JSON.parse(JSON.stringify(e).replace(/127\.0\.0\.1:\d+/g, '127.0.0.1:$PORT'))));
  });
}
