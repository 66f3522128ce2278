#!/usr/bin/env node
// Plays back one engine process of a recorded transcript (fixtures/real/*.json): prints
// the recorded output lines in the recorded order, waiting for each line the core wrote
// to it before printing what came after it, then its standard error and its exit. The
// files the real program left behind (codex's rollout) are written as it exits.
//   NORVANE_REPLAY        the fixture
//   NORVANE_REPLAY_STATE  a folder that counts the processes already played
//   NORVANE_REPLAY_WORK   the folder that stands for "$WORK" of the recording
//   NORVANE_REPLAY_PACE_MS  optional: a pause before each recorded line but the first, so
//                         that a window shows what passes (a retry) as long as it lasted
// A signal the recorded process received is awaited at its place in the recording.
// A "--version" call gets the recorded version answer; every other call takes the next
// recorded session process, in order.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const fixture = JSON.parse(fs.readFileSync(process.env.NORVANE_REPLAY, 'utf8'));
const state = process.env.NORVANE_REPLAY_STATE;
const work = process.env.NORVANE_REPLAY_WORK;
const args = process.argv.slice(2);
const local = (text) => text.split('$WORK').join(work);

// A call takes a recorded process only when it passes every option the recorded one had:
// another call of the program (a model list in the window) is not a recorded session.
const flags = (argv) => argv.filter((a) => a.startsWith('-'));
const fits = (p) => flags(p.argv).every((f) => args.includes(f));

function pick() {
  if (args.length === 1 && args[0] === '--version') return fixture.processes.find((p) => p.argv.length === 1 && p.argv[0] === '--version');
  const sessions = fixture.processes.filter((p) => !(p.argv.length === 1 && p.argv[0] === '--version'));
  for (let i = 0; i < sessions.length; i++) {
    if (!fits(sessions[i])) continue;
    try {
      fs.closeSync(fs.openSync(path.join(state, `process-${i}`), 'wx'));
      return sessions[i];
    } catch {
      // taken by an earlier process
    }
  }
  return null;
}

const proc = pick();
if (!proc) {
  process.stderr.write(`replay: nenhum processo gravado para ${JSON.stringify(args)}\n`);
  process.exit(99);
}

const lines = [];
let ended = false;
let wake = null;
// A signal the real program got (a cancel) is waited for where it came, as a line is.
const signals = new Set();
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP'])
  process.on(sig, () => { signals.add(sig); if (wake) wake(); });
readline.createInterface({ input: process.stdin })
  .on('line', (l) => { lines.push(l); if (wake) wake(); })
  .on('close', () => { ended = true; if (wake) wake(); });
const until = (ready) => new Promise((resolve) => {
  const check = () => { if (ready()) { wake = null; resolve(); } };
  wake = check;
  check();
});
const write = (text) => new Promise((resolve) => process.stdout.write(text, resolve));

const pace = Number(process.env.NORVANE_REPLAY_PACE_MS || 0);
let written = 0;
for (const step of proc.io) {
  if ('out' in step) {
    if (pace > 0 && written++ > 0) await new Promise((resolve) => setTimeout(resolve, pace));
    await write(local(step.out) + '\n');
  }
  else if ('in' in step) { await until(() => lines.length > 0 || ended); lines.shift(); }
  else if (step.eof) await until(() => ended);
  else if (step.signal) {
    // A signal handler alone does not keep node waiting once its input has ended.
    const alive = setInterval(() => {}, 1000);
    await until(() => signals.has(step.signal));
    clearInterval(alive);
  }
}
if (proc.stderr) process.stderr.write(local(proc.stderr));
const home = process.env.CODEX_HOME || path.join(process.env.HOME || '', '.codex');
for (const [rel, text] of Object.entries(proc.files || {})) {
  fs.mkdirSync(path.dirname(path.join(home, rel)), { recursive: true });
  fs.writeFileSync(path.join(home, rel), local(text));
}
if (proc.exit.signal) {
  process.removeAllListeners(proc.exit.signal);
  process.kill(process.pid, proc.exit.signal);
}
else process.exit(proc.exit.code ?? 0);
