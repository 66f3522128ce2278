// Transcripts of sessions through the built norvane-core with the fake engines: each test
// starts the core, writes requests and checks the events it answers.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const fakes = path.resolve(here, '..', 'fakes');
const core = process.env.NORVANE_CORE || path.resolve(process.env.NORVANE_BUILD_DIR || 'build', 'norvane-core');
const fakeClaude = path.join(fakes, 'fake-claude-session.mjs');
const fakeAgent = path.join(fakes, 'fake-agent-session.mjs');
const PATH = process.env.PATH;
const uuid = (n) => `${String(n).repeat(8)}-${String(n).repeat(4)}-4${String(n).repeat(3)}-8${String(n).repeat(3)}-${String(n).repeat(12)}`;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Cores of a failed test are never closed; their pipes would keep this process (and the
// ctest slot) alive until the time limit.
const live = new Set();
after(() => { for (const c of live) c.proc.kill('SIGKILL'); });

class Core {
  constructor(env = {}) {
    this.work = tempDir('nv-sess-');
    this.project = path.join(this.work, 'projeto');
    this.harness = path.join(this.work, 'harness');
    this.home = path.join(this.work, 'home');
    fs.mkdirSync(this.project, { recursive: true });
    fs.mkdirSync(path.join(this.harness, '.claude-plugin'), { recursive: true });
    fs.writeFileSync(path.join(this.harness, '.claude-plugin', 'plugin.json'), '{"version":"9.9.9"}');
    fs.mkdirSync(this.home, { recursive: true });
    this.events = [];
    this.waiters = [];
    this.proc = spawn(core, [], { env: { ...process.env, HOME: this.home, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
    live.add(this);
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => { live.delete(this); resolve({ code, signal }); }));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const ev = JSON.parse(line);
      this.events.push(ev);
      this.waiters = this.waiters.filter((w) => !w(ev));
    });
    this.send({ type: 'core.init', harnessRoot: this.harness, dataDir: path.join(this.work, 'data') });
  }
  send(obj) { this.proc.stdin.write(JSON.stringify(obj) + '\n'); }
  // Resolves with the first event (past or future) that matches; fails after a generous bound.
  wait(pred, what = 'evento', ms = 30000) {
    const seen = this.events.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('sem ' + what + '; eventos: ' + JSON.stringify(this.events, null, 1))), ms);
      this.waiters.push((ev) => { if (pred(ev)) { clearTimeout(timer); resolve(ev); return true; } return false; });
    });
  }
  of(type, sessionId) { return this.events.filter((e) => e.type === type && (!sessionId || e.sessionId === sessionId)); }
  start(sessionId, fields) {
    this.send({ type: 'session.start', sessionId, project: this.project, command: 'chat', pathEnv: PATH, ...fields });
  }
  async close() {
    this.send({ type: 'core.cancelAll' });
    this.proc.stdin.end();
    const r = await this.exited;
    fs.rmSync(this.work, { recursive: true, force: true });
    return r;
  }
}

const turnOf = (c, id, n) => c.wait((e) => e.type === 'session.turn' && e.sessionId === id && e.turn === n, 'turno ' + n);
const resultOf = (c, id) => c.wait((e) => e.type === 'session.result' && e.sessionId === id, 'resultado');

test('claude: conversa de dois turnos, mensagem na fila e fim', async () => {
  const c = new Core({ FAKE_CLAUDE_SCENARIO: 'text' });
  c.start('s1', { engine: 'claude', enginePath: fakeClaude, args: 'primeira' });
  const started = await c.wait((e) => e.type === 'session.started');
  assert.equal(started.engine, 'claude');
  assert.equal(started.permissionMode, 'prompt');
  assert.equal(started.session_id, 'fake-claude-0001');
  await turnOf(c, 's1', 1);
  c.send({ type: 'session.send', sessionId: 's1', project: c.project, text: 'segunda', messageId: uuid(1) });
  await turnOf(c, 's1', 2);
  const states = c.of('session.message').map((e) => e.state);
  assert.deepEqual(states, ['sent', 'delivered']);
  assert.deepEqual(c.of('message.text').map((e) => e.text), ['Olá! Recebi: primeira', 'Olá! Recebi: segunda']);
  c.send({ type: 'session.end', sessionId: 's1', project: c.project });
  const result = await resultOf(c, 's1');
  assert.equal(result.is_error, false);
  assert.deepEqual(result.usage, { input_tokens: 20, output_tokens: 10, cache_read_input_tokens: 4, cache_creation_input_tokens: 2 });
  assert.equal(result.cost_usd, 0.02);
  for (const e of c.events.filter((e) => e.type !== 'core.ready')) assert.equal(e.sessionId, 's1', JSON.stringify(e));
  assert.deepEqual(await c.close(), { code: 0, signal: null });
});

test('claude: permissão para a sessão, negada, pergunta respondida com mensagem na fila', async () => {
  const c = new Core({ FAKE_CLAUDE_SCENARIO: 'permission' });
  c.start('p1', { engine: 'claude', enginePath: fakeClaude, args: 'rode os testes' });
  const req = await c.wait((e) => e.type === 'permission.request' && e.sessionId === 'p1');
  assert.equal(req.tool, 'Bash');
  assert.equal(req.input_summary, 'make test');
  c.send({ type: 'permission.respond', sessionId: 'p1', project: c.project, request_id: req.request_id, decision: 'allow_session' });
  await turnOf(c, 'p1', 1);
  assert.deepEqual(c.of('message.text', 'p1').map((e) => e.text), ['permitido', 'de novo: allow']);
  assert.equal(c.of('permission.auto', 'p1')[0].input_summary, 'make lint');
  c.send({ type: 'permission.respond', sessionId: 'p1', project: c.project, request_id: 'nenhum', decision: 'allow' });
  const err = await c.wait((e) => e.type === 'error' && e.context === 'permissions');
  assert.equal(err.message, 'permission.respond sem pedido pendente nenhum');
  await c.close();

  const d = new Core({ FAKE_CLAUDE_SCENARIO: 'permission' });
  d.start('p2', { engine: 'claude', enginePath: fakeClaude, args: 'rode' });
  const r2 = await d.wait((e) => e.type === 'permission.request');
  d.send({ type: 'permission.respond', sessionId: 'p2', project: d.project, request_id: r2.request_id, decision: 'deny' });
  await turnOf(d, 'p2', 1);
  assert.deepEqual(d.of('message.text').map((e) => e.text), ['negado']);
  await d.close();

  const q = new Core({ FAKE_CLAUDE_SCENARIO: 'question' });
  q.start('q1', { engine: 'claude', enginePath: fakeClaude, args: 'pergunte' });
  const ask = await q.wait((e) => e.type === 'ask.user');
  assert.equal(ask.questions[0].question, 'Qual banco?');
  q.send({ type: 'session.send', sessionId: 'q1', project: q.project, text: 'enquanto isso', messageId: uuid(2) });
  const queued = await q.wait((e) => e.type === 'session.message' && e.state === 'queued');
  assert.equal(queued.text, 'enquanto isso');
  q.send({ type: 'session.answer', sessionId: 'q1', project: q.project, request_id: ask.request_id,
    answers: [{ questionIndex: 0, selected: ['SQLite'] }] });
  await q.wait((e) => e.type === 'session.message' && e.state === 'delivered');
  await turnOf(q, 'q1', 1);
  assert.equal(q.of('message.text')[0].text, 'respostas: {"Qual banco?":"SQLite"}');
  await q.close();
});

test('claude: troca de modelo aceita, recusada e sem resposta', async () => {
  for (const [mode, check] of [
    ['ok', async (c) => assert.equal((await c.wait((e) => e.type === 'session.model')).model, 'opus')],
    ['fail', async (c) => assert.equal((await c.wait((e) => e.type === 'error')).message, 'modelo não existe: opus')],
    ['silent', async (c) => assert.equal((await c.wait((e) => e.type === 'error', 'erro', 40000)).message,
      'session.setModel recusado: a engine não respondeu')],
  ]) {
    const c = new Core({ FAKE_CLAUDE_MODEL: mode });
    c.start('m1', { engine: 'claude', enginePath: fakeClaude, args: 'oi' });
    await turnOf(c, 'm1', 1);
    c.send({ type: 'session.setModel', sessionId: 'm1', project: c.project, model: 'opus' });
    await check(c);
    await c.close();
  }
});

test('claude: processo que morre no meio do turno, retomada inexistente e nenhuma saída', async () => {
  const c = new Core({ FAKE_CLAUDE_SCENARIO: 'die' });
  c.start('d1', { engine: 'claude', enginePath: fakeClaude, args: 'oi' });
  const result = await resultOf(c, 'd1');
  assert.equal(result.is_error, true);
  assert.ok(c.of('error').some((e) => e.message === 'claude terminou com exit 3'));
  await c.close();

  const r = new Core({});
  r.start('r1', { engine: 'claude', enginePath: fakeClaude, resumeSessionId: 'missing' });
  const started = await r.wait((e) => e.type === 'session.started');
  assert.equal(started.command, 'chat');
  assert.equal(started.session_id, 'missing');
  r.send({ type: 'session.send', sessionId: 'r1', project: r.project, text: 'continua', messageId: uuid(3) });
  const rr = await resultOf(r, 'r1');
  assert.equal(rr.is_error, true);
  // Its reason once: the exit 1 that follows it says nothing more.
  assert.deepEqual(r.of('error').map((e) => e.message), ['A engine não tem mais esta conversa; comece uma conversa nova. Detalhe: claude terminou o turno com erro: No conversation found with session ID: missing']);
  await r.close();

  const s = new Core({ FAKE_CLAUDE_SCENARIO: 'silent' });
  s.start('z1', { engine: 'claude', enginePath: fakeClaude, args: 'oi' });
  assert.equal((await resultOf(s, 'z1')).is_error, true);
  await s.close();
});

test('agent: dois turnos com retomada, modelo com configuração privada e chats preservados', async () => {
  const c = new Core({});
  const chats = path.join(c.home, '.cursor', 'chats');
  fs.mkdirSync(path.join(chats, 'antigo'), { recursive: true });
  fs.writeFileSync(path.join(chats, 'antigo', 'store.db'), 'do usuário');
  c.start('a1', { engine: 'cursor', enginePath: fakeAgent, args: 'primeira', model: 'gpt-5' });
  const started = await c.wait((e) => e.type === 'session.started');
  assert.equal(started.permissionMode, 'workspace-sandbox');
  await turnOf(c, 'a1', 1);
  c.send({ type: 'session.send', sessionId: 'a1', project: c.project, text: 'segunda', messageId: uuid(4) });
  const t2 = await turnOf(c, 'a1', 2);
  assert.equal(t2.session_id, 'fake-chat-0001');
  assert.equal(t2.cost_usd, null);
  assert.deepEqual(c.of('message.text').map((e) => e.text), ['agent: primeira', 'agent: segunda']);
  // The agent wrote its chat through the link into the user's folder.
  assert.equal(fs.readFileSync(path.join(chats, 'fake-chat-0001', 'turn.txt'), 'utf8'), 'segunda');
  // The private configuration folder is the one whose "chats" link points at this user's chats.
  const ours = () => fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('norvane-cursor-')).filter((n) => {
    try { return fs.readlinkSync(path.join(os.tmpdir(), n, 'chats')) === chats; } catch { return false; }
  });
  assert.equal(ours().length, 1);
  // A model the agent refuses: the error is shown and the model goes back.
  c.send({ type: 'session.setModel', sessionId: 'a1', project: c.project, model: 'ruim' });
  await c.wait((e) => e.type === 'session.model' && e.model === 'ruim');
  c.send({ type: 'session.send', sessionId: 'a1', project: c.project, text: 'terceira', messageId: uuid(5) });
  await c.wait((e) => e.type === 'error' && e.message === 'Cannot use this model: ruim');
  await c.wait((e) => e.type === 'session.model' && e.model === 'gpt-5');
  c.send({ type: 'session.end', sessionId: 'a1', project: c.project });
  const result = await resultOf(c, 'a1');
  assert.equal(result.is_error, false);
  assert.equal(fs.readFileSync(path.join(chats, 'antigo', 'store.db'), 'utf8'), 'do usuário');
  assert.ok(fs.existsSync(path.join(chats, 'fake-chat-0001', 'turn.txt')));
  assert.deepEqual(ours(), []);
  await c.close();
});

test('agent: retomada de um chat que não existe encerra com o erro do agent', async () => {
  const c = new Core({});
  c.start('a2', { engine: 'cursor', enginePath: fakeAgent, resumeSessionId: 'missing' });
  await c.wait((e) => e.type === 'session.started');
  c.send({ type: 'session.send', sessionId: 'a2', project: c.project, text: 'oi', messageId: uuid(6) });
  const result = await resultOf(c, 'a2');
  assert.equal(result.is_error, true);
  assert.ok(c.of('error').some((e) => e.message === 'Error: chat missing not found'));
  await c.close();
});

test('recusas e listagem de modelos', async () => {
  const c = new Core({});
  await c.wait((e) => e.type === 'core.ready');
  const cases = [
    [{ type: 'session.send' }, { type: 'error', context: 'session', message: 'session.send recusado: sem sessão ativa' }],
    [{ type: 'session.start', sessionId: '', project: c.project, engine: 'claude' },
      { type: 'error', context: 'session', project: c.project, message: 'session.start recusado: sessionId ausente ou vazio' }],
    [{ type: 'session.start', sessionId: 'x', project: c.project, command: 'chat', engine: 'claude', enginePath: '', args: 'oi' },
      { type: 'session.blocked', project: c.project, code: 'requires_engine',
        reason: 'Este comando requer claude instalado: binário não encontrado ou não executável em (vazio).', sessionId: 'x' }],
    [{ type: 'session.start', sessionId: 'y', project: c.project, command: 'chat', engine: 'claude', enginePath: fakeClaude, args: '  ' },
      { type: 'error', context: 'session', project: c.project, sessionId: 'y', message: 'session.start recusado: conversa livre sem mensagem inicial' }],
  ];
  for (const [req, want] of cases) {
    const n = c.events.length;
    c.send(req);
    await c.wait((e) => c.events.indexOf(e) >= n && (e.type === 'error' || e.type === 'session.blocked'));
    assert.deepEqual(c.events[n], want);
  }
  c.send({ type: 'models.list', engine: 'claude', enginePath: fakeClaude, pathEnv: PATH });
  c.send({ type: 'models.list', engine: 'claude', enginePath: fakeClaude, pathEnv: PATH });
  c.send({ type: 'models.list', engine: 'cursor', enginePath: fakeAgent, pathEnv: PATH });
  await c.wait(() => c.of('models.list').length === 3);
  const lists = c.of('models.list');
  const claude = lists.filter((e) => e.engine === 'claude');
  assert.deepEqual(claude[0], claude[1]);
  assert.deepEqual(claude[0].models, [{ id: 'opus', label: 'Opus' }, { id: 'haiku', label: 'haiku' }]);
  assert.deepEqual(lists.find((e) => e.engine === 'cursor').models,
    [{ id: 'auto', label: 'Auto' }, { id: 'gpt-5', label: 'GPT-5' }, { id: 'sonnet-4.5', label: 'Claude 4.5 Sonnet' }]);
  await c.close();
});

test('o núcleo não deixa engine viva ao sair', async () => {
  const c = new Core({ FAKE_CLAUDE_SCENARIO: 'permission' });
  c.start('k1', { engine: 'claude', enginePath: fakeClaude, args: 'oi' });
  await c.wait((e) => e.type === 'permission.request');
  const pids = fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
    try { return fs.readFileSync(`/proc/${n}/cmdline`, 'utf8').includes(fakeClaude) && fs.readFileSync(`/proc/${n}/environ`, 'utf8').includes(c.home); } catch { return false; }
  });
  assert.equal(pids.length, 1);
  const r = await c.close();
  assert.deepEqual(r, { code: 0, signal: null });
  assert.ok(!fs.existsSync(`/proc/${pids[0]}`) || fs.readFileSync(`/proc/${pids[0]}/stat`, 'utf8').split(' ')[2] === 'Z');
});

// The real claude from npm, offline: it must accept every flag of the session and of the
// model listing and reach its "not logged in" answer.
const realClaude = process.env.NORVANE_ENGINES_DIR && path.join(process.env.NORVANE_ENGINES_DIR, 'claude');
test('claude real aceita os argumentos da sessão e da listagem', { skip: !realClaude || !fs.existsSync(realClaude) }, async () => {
  const c = new Core({});
  c.start('real', { engine: 'claude', enginePath: realClaude, args: 'oi', model: 'opus' });
  const turn = await turnOf(c, 'real', 1);
  assert.equal(turn.is_error, true);
  // claude's own message for the refused call is its reason for the failed turn, not a reply.
  assert.ok(c.of('error').some((e) => e.message === 'A engine recusou a chave de API ou não está autenticada; defina a chave em Configurações › Assistentes de IA. ' +
    'Detalhe: claude terminou o turno com erro: Not logged in · Please run /login'), JSON.stringify(c.events));
  assert.equal(c.of('message.text').length, 0);
  assert.equal(c.of('session.blocked').length, 0);
  c.send({ type: 'models.list', engine: 'claude', enginePath: realClaude, pathEnv: PATH });
  const list = await c.wait((e) => e.type === 'models.list');
  assert.equal(list.status, 'ok', JSON.stringify(list));
  assert.ok(list.models.length > 0);
  await c.close();
});
