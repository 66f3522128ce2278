#!/usr/bin/env node
// Records what the real claude and codex programs print when the core drives them.
//
//   node tests/core_sessions/record/record.mjs [--core build/norvane-core]
//        [--engines build/engines/node_modules/.bin] [--out folder] [case-name ...]
//
// For each case of cases.mjs: a loopback stand-in of the model API answers the engine
// with the case's scripted replies; the built core is started and given the case's
// requests, with the engine path pointing at tee_engine.mjs, which runs the real
// program and writes down every line that crossed its standard input and output, its
// standard error and its exit. The fixture tests/core_sessions/fixtures/real/<case>.json
// holds those processes (with the session files each left behind that the core reads:
// codex's rollout), the requests and what the stand-in charged, with the work folder's path
// replaced by "$WORK" so that the replay can lay them anywhere. Re-record when the
// versions pinned in tests/core/install-engines.sh move.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { cases } from './cases.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
};
const core = path.resolve(opt('--core', path.join(repo, 'build', 'norvane-core')));
const engines = path.resolve(opt('--engines', path.join(repo, 'build', 'engines', 'node_modules', '.bin')));
const outDir = path.resolve(opt('--out', path.join(here, '..', 'fixtures', 'real')));
const versions = {
  claude: spawnText(path.join(engines, 'claude'), ['--version']),
  codex: spawnText(path.join(engines, 'codex'), ['--version']),
};

function spawnText(file, argv) {
  return new Promise((resolve) => {
    const p = spawn(file, argv, { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    p.stdout.on('data', (c) => { out += c; });
    p.on('close', () => resolve(out.trim()));
    p.on('error', () => resolve(''));
  });
}

function startStandin(script, ledger) {
  const file = ledger.replace(/ledger\.jsonl$/, 'script.json');
  fs.writeFileSync(file, JSON.stringify(script));
  const proc = spawn(process.execPath, [path.join(here, 'model_standin.mjs'), file, ledger], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve) => {
    readline.createInterface({ input: proc.stdout }).once('line', (line) => resolve({ proc, port: Number(line.split(' ')[1]) }));
  });
}

// Lays out a fresh work folder: project, home, codex home and the harness root.
function layout(work, port) {
  const dirs = { project: path.join(work, 'projeto'), home: path.join(work, 'home'), harness: path.join(work, 'harness') };
  dirs.codexHome = path.join(dirs.home, '.codex');
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(path.join(dirs.harness, '.claude-plugin'), { recursive: true });
  fs.writeFileSync(path.join(dirs.harness, '.claude-plugin', 'plugin.json'), '{"name":"vq-harness","version":"9.9.9"}');
  fs.writeFileSync(path.join(dirs.project, 'README.md'), '# Projeto\n\nUm projeto de exemplo.\n');
  fs.writeFileSync(path.join(dirs.codexHome, 'config.toml'), [
    'model = "gpt-5.5"',
    'model_provider = "standin"',
    '[model_providers.standin]',
    'name = "Stand-in"',
    `base_url = "http://127.0.0.1:${port}/v1"`,
    'wire_api = "responses"',
    '',
  ].join('\n'));
  return dirs;
}

class Core {
  constructor(env) {
    this.events = [];
    this.waiters = [];
    this.proc = spawn(core, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const ev = JSON.parse(line);
      this.events.push(ev);
      this.waiters = this.waiters.filter((w) => !w(ev));
    });
  }
  send(obj) { this.proc.stdin.write(JSON.stringify(obj) + '\n'); }
  wait(pred, from, ms = 240000) {
    const seen = this.events.slice(from).find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('tempo esgotado; eventos: ' + JSON.stringify(this.events.slice(from)))), ms);
      this.waiters.push((ev) => { if (pred(ev)) { clearTimeout(timer); resolve(ev); return true; } return false; });
    });
  }
}

// The requests of a case, shared with the replay: see runSteps in cases.mjs.
import { runSteps } from './cases.mjs';

async function record(c) {
  const work = path.join(repo, 'build', 'record-work', c.name);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const ledger = path.join(work, 'ledger.jsonl');
  fs.writeFileSync(ledger, '');
  const script = JSON.parse(JSON.stringify(c.script).split('$PROJECT').join(path.join(work, 'projeto')));
  const { proc: standin, port } = await startStandin(script, ledger);
  const dirs = layout(work, port);
  const teeDir = path.join(work, 'processes');
  fs.mkdirSync(teeDir);
  const env = {
    ...process.env,
    HOME: dirs.home,
    CODEX_HOME: dirs.codexHome,
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`,
    CLAUDE_CODE_MAX_RETRIES: '0',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    NORVANE_TEE_REAL: path.join(engines, c.engine),
    NORVANE_TEE_DIR: teeDir,
    NORVANE_TEE_CODEX_HOME: dirs.codexHome,
    ...(c.extraArgs ? { NORVANE_TEE_EXTRA_ARGS: JSON.stringify(c.extraArgs) } : {}),
    ...(c.env || {}),
  };
  delete env.OPENAI_API_KEY;
  delete env.CLAUDECODE;
  if (!c.env || !c.env.ANTHROPIC_API_KEY) env.ANTHROPIC_API_KEY = 'sk-ant-standin';
  const core_ = new Core(env);
  core_.send({ type: 'core.init', harnessRoot: dirs.harness, dataDir: path.join(work, 'data') });
  await runSteps(core_, c, { project: dirs.project, enginePath: path.join(here, "tee_engine.mjs"), pathEnv: process.env.PATH, recording: true });
  core_.send({ type: 'core.cancelAll' });
  core_.proc.stdin.end();
  await core_.exited;
  standin.kill();

  const subst = (text) => text.split(work).join('$WORK');
  const processes = fs.readdirSync(teeDir).sort((a, b) => (BigInt(a.split('-')[0]) < BigInt(b.split('-')[0]) ? -1 : 1))
    .map((f) => JSON.parse(subst(fs.readFileSync(path.join(teeDir, f), 'utf8'))))
    .map(({ started, files, ...p }) => (Object.keys(files).length ? { ...p, files } : p));
  const charged = fs.readFileSync(ledger, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const fixture = {
    about: `Recorded from the real ${c.engine} (${await versions[c.engine]}) driven by norvane-core, its model API ` +
      'answered by tests/core_sessions/record/model_standin.mjs; re-record with tests/core_sessions/record/record.mjs.',
    engine: c.engine,
    steps: c.steps,
    charged,
    processes,
  };
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, c.name + '.json'), JSON.stringify(fixture, null, 1) + '\n');
  console.log(`${c.name}: ${processes.length} processo(s), ${charged.length} chamada(s)`);
}

const wanted = args.length ? cases.filter((c) => args.includes(c.name)) : cases;
for (const c of wanted) await record(c);
