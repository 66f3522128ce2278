// The recorded cases: each a script of model replies for the stand-in and the requests
// the core is given. runSteps drives a core (the recorder's and the replay test's alike)
// through a case's steps, so a replay asks the core exactly what the recording did.

const claudeUsage = (input, output, read = 0, write = 0) =>
  ({ input_tokens: input, output_tokens: output, cache_read_input_tokens: read, cache_creation_input_tokens: write });
const codexUsage = (input, cached, output) => ({ input_tokens: input, cached_tokens: cached, output_tokens: output });

export const cases = [
  {
    name: 'claude-two-turns', engine: 'claude',
    script: { anthropic: [
      { text: 'Olá! Este é o primeiro turno.', usage: claudeUsage(3000, 80, 0, 1200) },
      { text: 'E este é o segundo.', usage: claudeUsage(2000, 40, 1200, 0) },
    ] },
    steps: [{ start: 'oi' }, { send: 'e agora?' }, { end: true }],
  },
  {
    name: 'claude-resume', engine: 'claude',
    script: { anthropic: [
      { text: 'Primeira sessão.', usage: claudeUsage(1500, 60) },
      { text: 'Sessão retomada.', usage: claudeUsage(1500, 60) },
    ] },
    steps: [{ start: 'oi' }, { end: true }, { resume: true }, { send: 'continuando' }, { end: true }],
  },
  {
    name: 'claude-resume-missing', engine: 'claude',
    script: { anthropic: [] },
    steps: [{ resume: '0badc0de-0000-4000-8000-000000000000' }, { send: 'continua' }, { end: true }],
  },
  {
    name: 'claude-permission', engine: 'claude',
    script: { anthropic: [
      { text: 'Vou criar o arquivo.', tool: { name: 'Bash', input: { command: 'echo oi > saida.txt', description: 'Cria saida.txt' } },
        usage: claudeUsage(2500, 50) },
      { text: 'Arquivo criado.', usage: claudeUsage(2600, 20) },
    ] },
    steps: [{ start: 'crie saida.txt', until: 'permission' }, { respond: 'allow' }, { end: true }],
  },
  {
    name: 'claude-question', engine: 'claude',
    script: { anthropic: [
      { tool: { name: 'AskUserQuestion', input: { questions: [{ question: 'Qual banco?', header: 'Banco', multiSelect: false,
        options: [{ label: 'SQLite', description: 'Arquivo local' }, { label: 'Postgres', description: 'Servidor' }] }] } },
        usage: claudeUsage(2000, 30) },
      { text: 'Vamos de SQLite.', usage: claudeUsage(2100, 10) },
    ] },
    steps: [{ start: 'escolha um banco', until: 'ask' }, { answer: [{ questionIndex: 0, selected: ['SQLite'] }] }, { end: true }],
  },
  {
    name: 'claude-rate-limit', engine: 'claude',
    script: { anthropic: [
      { status: 429, error: { type: 'error', error: { type: 'rate_limit_error', message: 'Number of request tokens has exceeded your per-minute rate limit' } } },
      { text: 'Agora deu certo.', usage: claudeUsage(1800, 25) },
    ] },
    steps: [{ start: 'oi' }, { send: 'de novo' }, { end: true }],
  },
  {
    name: 'claude-bad-key', engine: 'claude',
    script: { anthropic: [
      { status: 401, error: { type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } } },
    ] },
    env: { ANTHROPIC_API_KEY: 'sk-ant-chave-secreta-0001' },
    steps: [{ start: 'oi' }, { end: true }],
  },
  {
    name: 'claude-max-turns', engine: 'claude',
    script: { anthropic: [
      { tool: { name: 'Read', input: { file_path: '$PROJECT/README.md' } }, usage: claudeUsage(2200, 40) },
      { text: 'Nunca chega aqui.', usage: claudeUsage(1, 1) },
    ] },
    env: { CLAUDE_CODE_MAX_TURNS: '1' },
    steps: [{ start: 'leia o README' }, { end: true }],
  },
  {
    name: 'claude-max-budget', engine: 'claude',
    script: { anthropic: [
      { tool: { name: 'Read', input: { file_path: '$PROJECT/README.md' } }, usage: claudeUsage(40000, 900) },
      { text: 'Nunca chega aqui.', usage: claudeUsage(1, 1) },
    ] },
    extraArgs: ['--max-budget-usd', '0.01'],
    steps: [{ start: 'leia o README' }, { end: true }],
  },
  {
    // Parar while claude runs a tool: the core interrupts the turn.
    name: 'claude-stop-tool', engine: 'claude',
    script: { anthropic: [
      { text: 'Vou esperar.', tool: { name: 'Bash', input: { command: 'sleep 30', description: 'Espera' } }, usage: claudeUsage(2400, 30) },
    ] },
    steps: [{ start: 'espere 30 segundos', until: 'tool' }, { settle: 2000 }, { cancel: true }],
  },
  {
    // Parar while claude is still writing its answer.
    name: 'claude-stop-text', engine: 'claude',
    script: { anthropic: [{ text: 'Começo da resposta.', hold: true }] },
    steps: [{ start: 'escreva um texto longo', until: 'text' }, { settle: 1000 }, { cancel: true }],
  },
  {
    // Parar while a permission card waits for the user.
    name: 'claude-stop-permission', engine: 'claude',
    script: { anthropic: [
      { tool: { name: 'Bash', input: { command: 'rm -rf build', description: 'Apaga build' } }, usage: claudeUsage(2300, 25) },
    ] },
    steps: [{ start: 'apague build', until: 'permission' }, { cancel: true }],
  },
  {
    // A sub-agent that reads a file and answers its parent, which answers the user.
    name: 'claude-subagent', engine: 'claude',
    script: { anthropic: [
      { text: 'Vou delegar.', tool: { name: 'Task', input: { description: 'Ler o README', prompt: 'Leia o README.md e resuma.', subagent_type: 'general-purpose' } },
        usage: claudeUsage(2000, 40) },
      { first: 'Leia o README.md e resuma.', text: 'Vou ler o arquivo.', tool: { name: 'Read', input: { file_path: '$PROJECT/README.md' } },
        usage: claudeUsage(1200, 20) },
      { first: 'Leia o README.md e resuma.', text: 'O README descreve um projeto de exemplo.', usage: claudeUsage(1400, 15) },
      { text: 'O sub-agente está lendo o README.', usage: claudeUsage(1300, 10) },
      { text: 'O sub-agente leu o README: é um projeto de exemplo.', usage: claudeUsage(1400, 20) },
    ] },
    steps: [{ start: 'resuma o README com um sub-agente' }, { end: true }],
  },
  {
    name: 'claude-compact', engine: 'claude',
    script: {
      anthropic: [
        { text: 'Olá!', usage: claudeUsage(2000, 10) },
        { text: '<summary>O usuário disse oi.</summary>', usage: claudeUsage(900, 60) },
        { text: 'ok', usage: claudeUsage(300, 5) },
      ],
    },
    steps: [{ start: 'oi' }, { send: '/compact' }, { end: true }],
  },
  {
    // Three tools in one message; the second reads a file that does not exist.
    name: 'claude-tools-one-fails', engine: 'claude',
    script: { anthropic: [
      { tools: [
        { name: 'Read', input: { file_path: '$PROJECT/README.md' } },
        { name: 'Read', input: { file_path: '$PROJECT/nao-existe.md' } },
        { name: 'Write', input: { file_path: '$PROJECT/notas.md', content: '# Notas\n' } },
      ], usage: claudeUsage(2200, 60) },
      { text: 'Um dos arquivos não existe.', usage: claudeUsage(2500, 15) },
    ] },
    steps: [{ start: 'leia os arquivos' }, { end: true }],
  },
  {
    name: 'claude-plan', engine: 'claude',
    script: { anthropic: [
      { tool: { name: 'EnterPlanMode', input: {} }, usage: claudeUsage(2000, 10) },
      { tool: { name: 'ExitPlanMode', input: { plan: '# Plano\n\n1. Criar notas.md\n2. Atualizar o README' } }, usage: claudeUsage(2100, 40) },
      { text: 'Plano aprovado; começando.', usage: claudeUsage(2200, 10) },
    ] },
    steps: [{ start: 'planeje notas.md', until: 'permission' }, { respond: 'allow' }, { end: true }],
  },
  {
    // Plan mode as newer claude versions want it: the plan written to the plan file claude
    // names, then the approval.
    name: 'claude-plan-file', engine: 'claude',
    script: { anthropic: [
      { tool: { name: 'EnterPlanMode', input: {} }, usage: claudeUsage(2000, 10) },
      { tool: { name: 'Write', input: { file_path: '$PLANFILE', content: '# Plano\n\n1. Criar notas.md\n2. Atualizar o README\n' } },
        usage: claudeUsage(2050, 40) },
      { tool: { name: 'ExitPlanMode', input: {} }, usage: claudeUsage(2100, 10) },
      { text: 'Plano aprovado; começando.', usage: claudeUsage(2200, 10) },
    ] },
    steps: [{ start: 'planeje notas.md', until: 'permission' }, { respond: 'allow' }, { end: true }],
  },
  {
    // A bad key, retried by claude before it gives up.
    name: 'claude-bad-key-retry', engine: 'claude',
    script: { anthropic: [
      { status: 401, retry: true, times: 3, error: { type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } } },
    ] },
    env: { ANTHROPIC_API_KEY: 'sk-ant-chave-secreta-0002', CLAUDE_CODE_MAX_RETRIES: '2' },
    steps: [{ start: 'oi' }, { end: true }],
  },
  {
    // The service overloaded twice, then answering.
    name: 'claude-overloaded', engine: 'claude',
    script: { anthropic: [
      { status: 529, retry: true, times: 2, error: { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } } },
      { text: 'Respondi depois de esperar.', usage: claudeUsage(1900, 20) },
    ] },
    env: { CLAUDE_CODE_MAX_RETRIES: '3' },
    steps: [{ start: 'oi' }, { end: true }],
  },
  {
    name: 'codex-two-turns', engine: 'codex',
    script: { openai: [
      { text: 'Olá! Primeiro turno.', usage: codexUsage(2500, 0, 60) },
      { text: 'Segundo turno.', usage: codexUsage(2500, 2400, 60) },
    ] },
    steps: [{ start: 'oi' }, { send: 'e agora?' }, { end: true }],
  },
  {
    name: 'codex-resume', engine: 'codex',
    script: { openai: [
      { text: 'Primeira sessão.', usage: codexUsage(24763, 24448, 120) },
      { text: 'Sessão retomada.', usage: codexUsage(3000, 1000, 50) },
    ] },
    steps: [{ start: 'oi' }, { end: true }, { resume: true }, { send: 'continuando' }, { end: true }],
  },
  {
    name: 'codex-resume-missing', engine: 'codex',
    script: { openai: [] },
    steps: [{ resume: '0badc0de-0000-7000-8000-000000000000' }, { send: 'continua' }, { end: true }],
  },
  {
    name: 'codex-shell', engine: 'codex',
    script: { openai: [
      { exec: 'ls -1', usage: codexUsage(2000, 0, 30) },
      { text: 'Há um README.', usage: codexUsage(2100, 2000, 10) },
    ] },
    steps: [{ start: 'liste os arquivos' }, { end: true }],
  },
  {
    name: 'codex-file-change', engine: 'codex',
    script: { openai: [
      { patch: '*** Begin Patch\n*** Add File: notas.md\n+# Notas\n*** Update File: README.md\n@@\n-Um projeto de exemplo.\n+Um projeto de exemplo, com notas.\n*** End Patch\n',
        usage: codexUsage(2000, 0, 90) },
      { text: 'Criei notas.md e atualizei o README.', usage: codexUsage(2200, 2000, 15) },
    ] },
    steps: [{ start: 'crie notas.md' }, { end: true }],
  },
  {
    name: 'codex-web-search', engine: 'codex',
    script: { openai: [
      { web_search: 'libuv process groups', text: 'Encontrei a documentação.', usage: codexUsage(1500, 0, 40) },
    ] },
    steps: [{ start: 'pesquise libuv' }, { end: true }],
  },
  {
    name: 'codex-rate-limit', engine: 'codex',
    script: { openai: [
      { status: 429, times: 6, error: { error: { message: 'rate limit exceeded: try again in 20s', type: 'rate_limit_exceeded', code: 'rate_limit_exceeded' } } },
      { text: 'Agora deu certo.', usage: codexUsage(1800, 0, 25) },
    ] },
    steps: [{ start: 'oi' }, { send: 'de novo' }, { end: true }],
  },
  {
    // A command that fails: codex reports its exit code, and the model goes on.
    name: 'codex-command-fails', engine: 'codex',
    script: { openai: [
      { exec: 'ls nao-existe.md', usage: codexUsage(2000, 0, 30) },
      { text: 'O arquivo não existe.', usage: codexUsage(2100, 2000, 10) },
    ] },
    steps: [{ start: 'liste nao-existe.md' }, { end: true }],
  },
  {
    // One change of three files, then a change that cannot be applied.
    name: 'codex-files-change', engine: 'codex',
    script: { openai: [
      { patch: '*** Begin Patch\n*** Add File: notas.md\n+# Notas\n*** Add File: docs/guia.md\n+# Guia\n*** Update File: README.md\n@@\n-Um projeto de exemplo.\n+Um projeto de exemplo, com notas e guia.\n*** End Patch\n',
        usage: codexUsage(2000, 0, 120) },
      { patch: '*** Begin Patch\n*** Update File: nao-existe.md\n@@\n-antes\n+depois\n*** End Patch\n', usage: codexUsage(2200, 2000, 40) },
      { text: 'Criei notas.md e docs/guia.md; nao-existe.md não existe.', usage: codexUsage(2300, 2200, 15) },
    ] },
    steps: [{ start: 'crie as notas e o guia' }, { end: true }],
  },
  {
    // The turn runs a command, then the service says the conversation is too long; the
    // next message works. The failed turn used the first call.
    name: 'codex-fails-after-work', engine: 'codex',
    script: { openai: [
      { exec: 'ls -1', usage: codexUsage(2000, 0, 30) },
      { failed: { code: 'context_length_exceeded', message: 'Your input exceeds the context window of this model. Please adjust your input and try again.' } },
      { text: 'Pronto.', usage: codexUsage(2400, 2000, 10) },
    ] },
    steps: [{ start: 'liste os arquivos' }, { send: 'e agora?' }, { end: true }],
  },
  {
    // The conversation resumed with another model than the one it was recorded with.
    name: 'codex-resume-model', engine: 'codex',
    script: { openai: [
      { text: 'Primeira sessão.', usage: codexUsage(2000, 0, 20) },
      { text: 'Outro modelo.', usage: codexUsage(2100, 2000, 15) },
    ] },
    steps: [{ start: 'oi' }, { end: true }, { resume: true, model: 'gpt-5.4' }, { send: 'continuando' }, { end: true }],
  },
  {
    name: 'codex-usage-limit', engine: 'codex',
    script: { openai: [
      { status: 429, error: { error: { type: 'usage_limit_reached', message: 'The usage limit has been reached', plan_type: 'plus', resets_in_seconds: 3600 } } },
    ] },
    steps: [{ start: 'oi' }, { end: true }],
  },
  {
    // Parar while codex runs a command: the core interrupts the turn.
    name: 'codex-stop-command', engine: 'codex',
    script: { openai: [
      { exec: 'sleep 30', usage: codexUsage(2000, 0, 20) },
      { text: 'Nunca chega aqui.', usage: codexUsage(1, 0, 1) },
    ] },
    steps: [{ start: 'espere 30 segundos', until: 'tool' }, { settle: 2000 }, { cancel: true }],
  },
  {
    name: 'codex-bad-key', engine: 'codex',
    script: { openai: [
      { status: 401, times: 6, error: { error: { message: 'Incorrect API key provided: sk-te***0001.', type: 'invalid_request_error', code: 'invalid_api_key' } } },
    ] },
    steps: [{ start: 'oi' }, { end: true }],
  },
];

const messageId = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

// Drives `core` (with send(obj), wait(pred, fromIndex), events) through the case's steps.
// A step waits for what it leads to: a turn's end or the session's end by default, a
// permission request or a question where the case says so. A message sent to a session
// that has ended resumes the engine's conversation first, as the page does.
export async function runSteps(core, c, { project, enginePath, pathEnv, recording = false }) {
  let n = 0;
  let current = null;
  let engineSession = null;
  let messages = 0;
  const sessionOf = (e) => e.sessionId === current;
  const open = () => !core.events.some((e) => e.type === 'session.result' && sessionOf(e));
  const until = async (what, from) => {
    const kinds = {
      turn: ['session.turn', 'session.result'],
      permission: ['permission.request', 'session.result'],
      ask: ['ask.user', 'session.result'],
      result: ['session.result'],
      started: ['session.started', 'session.result'],
      text: ['message.text', 'session.result'],
      tool: ['tool.use', 'session.result'],
      answered: ['session.result'],
    }[what];
    const answered = (e) => what === 'answered' && e.type === 'session.waiting' && e.pending === false;
    // A refused start ends the wait at once.
    await core.wait((e) => sessionOf(e) && (kinds.includes(e.type) || answered(e) || e.type === 'session.blocked'), from);
    for (const e of core.events.slice(from))
      if (e.type === 'session.started' && sessionOf(e) && e.session_id) engineSession = e.session_id;
  };
  const start = async (fields, what) => {
    current = `s${++n}`;
    const from = core.events.length;
    core.send({ type: 'session.start', sessionId: current, project, command: 'chat', engine: c.engine, enginePath, pathEnv, ...fields });
    await until(what, from);
  };
  for (const step of c.steps) {
    const from = core.events.length;
    if (step.start) {
      await start({ args: step.start.split('$PROJECT').join(project) }, step.until || 'turn');
    } else if (step.resume) {
      await start({ resumeSessionId: step.resume === true ? engineSession : step.resume, ...(step.model ? { model: step.model } : {}) }, 'started');
    } else if (step.send) {
      if (!open()) await start({ resumeSessionId: engineSession }, 'started');
      const at = core.events.length;
      core.send({ type: 'session.send', sessionId: current, project, text: step.send, messageId: messageId(++messages) });
      await until(step.until || 'turn', at);
    } else if (step.respond) {
      const req = [...core.events].reverse().find((e) => e.type === 'permission.request' && sessionOf(e));
      core.send({ type: 'permission.respond', sessionId: current, project, request_id: req.request_id, decision: step.respond });
      await until(step.until || 'turn', from);
    } else if (step.answer) {
      const ask = [...core.events].reverse().find((e) => e.type === 'ask.user' && sessionOf(e));
      core.send({ type: 'session.answer', sessionId: current, project, request_id: ask.request_id, answers: step.answer });
      await until(step.until || 'turn', from);
    } else if (step.settle) {
      // Lets the real engine get into what the next step interrupts; a replay has nothing to wait for.
      if (recording) await new Promise((resolve) => setTimeout(resolve, step.settle));
    } else if (step.cancel) {
      if (open()) {
        core.send({ type: 'session.cancel', sessionId: current, project });
        await until('result', from);
      }
    } else if (step.end) {
      if (open()) {
        core.send({ type: 'session.end', sessionId: current, project });
        await until('result', from);
      }
    }
  }
}
