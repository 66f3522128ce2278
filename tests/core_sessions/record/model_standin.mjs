// A loopback stand-in of the two model APIs the real engines call: Anthropic's Messages
// API (claude) and OpenAI's Responses API (codex), both streaming. Each main request of
// an engine takes the next scripted reply of its API; the usage a reply charges is
// appended to a ledger, so a recording knows what the engine was told it spent.
//
//   node model_standin.mjs <script.json> <ledger.jsonl>   prints "port <n>" when ready
//
// Script: {"anthropic": [reply...], "openai": [reply...]}; a reply is one of
//   {"text": "...", "usage": {...}}
//   {"tool": {"name": "Bash", "input": {...}}, "text"?: "...", "usage": {...}}   (anthropic)
//   {"exec": "ls -1", "usage": {...}}                                             (openai)
//   {"patch": "*** Begin Patch\n...", "usage": {...}}                              (openai)
//   {"web_search": "query", "text": "...", "usage": {...}}                          (openai)
//   {"tools": [{"name", "input"}, ...], "text"?: "...", "usage": {...}}        (anthropic: several at once)
//   {"text": "...", "hold": true}   streams the text, starts a second text block and never ends
//                                   the response, as a model that is still writing (anthropic)
//   {"status": 429, "error": {...}, "times"?: n}   an HTTP error, n times (default 1)
//   {"status": 529, "retry": true, ...}   the same, telling the engine it may retry at once
//   {"failed": {"code", "message"}}   a stream that ends in "response.failed" (openai)
// A reply with "first": "..." goes only to a request whose first message holds that text
// (a sub-agent's, whose first message is its prompt): a sub-agent running beside its
// parent gets its own replies whichever asks first.
// "$PLANFILE" in a reply's tool input becomes the plan file that claude's request names.
// Anthropic requests without tools (a summary for /compact, side calls) take, in order, the
// replies of "anthropicSide" whose "match" occurs in the request's JSON, else a short text.
// Anthropic usage: {input_tokens, output_tokens, cache_read_input_tokens,
// cache_creation_input_tokens}; OpenAI usage: {input_tokens, cached_tokens, output_tokens}.
// Requests beyond the script get a short text reply with no usage; every request is
// logged to the ledger as {api, kind, ...} so the recording can tell.
import http from 'node:http';
import fs from 'node:fs';

const [scriptPath, ledgerPath] = process.argv.slice(2);
const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
const queues = { anthropic: [...(script.anthropic || [])], openai: [...(script.openai || [])] };
const side = [...(script.anthropicSide || [])];
const ledger = (entry) => fs.appendFileSync(ledgerPath, JSON.stringify(entry) + '\n');
let counter = 0;
const nextId = (prefix) => `${prefix}_${String(++counter).padStart(4, '0')}`;

function take(api, body) {
  let q = queues[api];
  if (api === 'anthropic') {
    const first = JSON.stringify((body.messages || [])[0] || '');
    const own = q.filter((r) => r.first && first.includes(r.first));
    const rest = q.filter((r) => !r.first);
    const pick = own.length ? own : rest;
    if (!pick.length) return null;
    const head = pick[0];
    if (head.status && (head.times || 1) > 1) {
      head.times -= 1;
      return { ...head };
    }
    q.splice(q.indexOf(head), 1);
    return head;
  }
  if (!q.length) return null;
  const head = q[0];
  if (head.status && (head.times || 1) > 1) {
    head.times -= 1;
    return { ...head };
  }
  return q.shift();
}

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const [name, data] of events) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
  res.end();
}

function fail(res, api, reply) {
  const body = reply.error || (api === 'anthropic'
    ? { type: 'error', error: { type: 'api_error', message: 'erro' } }
    : { error: { message: 'erro', type: 'server_error' } });
  res.writeHead(reply.status, { 'content-type': 'application/json', 'x-should-retry': reply.retry ? 'true' : 'false',
    'retry-after': '0', ...(reply.retry ? { 'retry-after-ms': '20' } : {}) });
  res.end(JSON.stringify(body));
}

function anthropicUsage(u = {}) {
  return {
    input_tokens: u.input_tokens || 0,
    output_tokens: u.output_tokens || 0,
    cache_read_input_tokens: u.cache_read_input_tokens || 0,
    cache_creation_input_tokens: u.cache_creation_input_tokens || 0,
  };
}

function anthropic(req, res, body) {
  const main = Array.isArray(body.tools) && body.tools.length > 0;
  let reply = main ? take('anthropic', body) : null;
  if (!main) {
    const raw = JSON.stringify(body);
    const i = side.findIndex((r) => !r.match || raw.includes(r.match));
    if (i >= 0) reply = side.splice(i, 1)[0];
  }
  ledger({ api: 'anthropic', kind: main ? 'main' : 'side', model: body.model, reply: reply ? Object.keys(reply) : null,
    usage: reply && !reply.status ? anthropicUsage(reply.usage) : null, status: reply && reply.status || 200 });
  if (reply && reply.status) return fail(res, 'anthropic', reply);
  let r = reply || { text: 'ok' };
  // "$PLANFILE" in a reply stands for the plan file claude named to the model in plan mode.
  const planFile = (JSON.stringify(body).match(/[^"\s\\]*\.claude\/plans\/[\w-]+\.md/) || [])[0];
  if (planFile) r = JSON.parse(JSON.stringify(r).split('$PLANFILE').join(planFile));
  const usage = anthropicUsage(r.usage);
  const events = [['message_start', { type: 'message_start', message: {
    id: nextId('msg'), type: 'message', role: 'assistant', model: body.model, content: [],
    stop_reason: null, stop_sequence: null,
    usage: { ...usage, output_tokens: 1 },
  } }]];
  let index = 0;
  if (r.text) {
    events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
    events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: r.text } }]);
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
    index++;
  }
  const tools = r.tools || (r.tool ? [r.tool] : []);
  for (const tool of tools) {
    events.push(['content_block_start', { type: 'content_block_start', index,
      content_block: { type: 'tool_use', id: nextId('toolu'), name: tool.name, input: {} } }]);
    events.push(['content_block_delta', { type: 'content_block_delta', index,
      delta: { type: 'input_json_delta', partial_json: JSON.stringify(tool.input) } }]);
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
    index++;
  }
  if (r.hold) {
    // Still writing: the engine has the first block and waits for the rest, until it
    // gives up the request (a Stop).
    events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
    events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: 'Continuando' } }]);
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    for (const [name, data] of events) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
    const ping = setInterval(() => res.write('event: ping\ndata: {"type":"ping"}\n\n'), 1000);
    res.on('close', () => clearInterval(ping));
    return;
  }
  events.push(['message_delta', { type: 'message_delta', delta: { stop_reason: tools.length ? 'tool_use' : 'end_turn', stop_sequence: null },
    usage: { output_tokens: usage.output_tokens } }]);
  events.push(['message_stop', { type: 'message_stop' }]);
  sse(res, events);
}

function openai(req, res, body) {
  const reply = take('openai', body);
  const u = (reply && reply.usage) || {};
  ledger({ api: 'openai', kind: 'main', model: body.model, reply: reply ? Object.keys(reply) : null,
    usage: reply && !reply.status && !reply.failed ? { input_tokens: u.input_tokens || 0, cached_tokens: u.cached_tokens || 0, output_tokens: u.output_tokens || 0 } : null,
    status: reply && reply.status || 200 });
  if (reply && reply.status) return fail(res, 'openai', reply);
  const r = reply || { text: 'ok' };
  const id = nextId('resp');
  if (r.failed) {
    const base = { id, object: 'response', created_at: Math.floor(Date.now() / 1000), model: body.model, status: 'in_progress', output: [] };
    return sse(res, [['response.created', { type: 'response.created', response: base }],
      ['response.failed', { type: 'response.failed', response: { ...base, status: 'failed', error: r.failed } }]]);
  }
  const output = [];
  if (r.web_search)
    output.push({ type: 'web_search_call', id: nextId('ws'), status: 'completed', action: { type: 'search', query: r.web_search } });
  if (r.exec)
    output.push({ type: 'function_call', id: nextId('fc'), call_id: nextId('call'), name: 'exec_command',
      arguments: JSON.stringify({ cmd: r.exec }), status: 'completed' });
  if (r.patch)
    output.push({ type: 'custom_tool_call', id: nextId('ctc'), call_id: nextId('call'), name: 'apply_patch', input: r.patch, status: 'completed' });
  if (r.text)
    output.push({ type: 'message', id: nextId('msg'), role: 'assistant', status: 'completed',
      content: [{ type: 'output_text', text: r.text, annotations: [] }] });
  const usage = {
    input_tokens: u.input_tokens || 0,
    input_tokens_details: { cached_tokens: u.cached_tokens || 0 },
    output_tokens: u.output_tokens || 0,
    output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: (u.input_tokens || 0) + (u.output_tokens || 0),
  };
  const base = { id, object: 'response', created_at: Math.floor(Date.now() / 1000), model: body.model, status: 'in_progress', output: [] };
  const events = [['response.created', { type: 'response.created', response: base }]];
  output.forEach((item, i) => {
    events.push(['response.output_item.added', { type: 'response.output_item.added', output_index: i, item: { ...item, status: 'in_progress' } }]);
    if (item.type === 'message')
      events.push(['response.output_text.delta', { type: 'response.output_text.delta', item_id: item.id, output_index: i, content_index: 0, delta: r.text }]);
    events.push(['response.output_item.done', { type: 'response.output_item.done', output_index: i, item }]);
  });
  events.push(['response.completed', { type: 'response.completed', response: { ...base, status: 'completed', output, usage } }]);
  sse(res, events);
}

const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => { raw += c; });
  req.on('end', () => {
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch { body = {}; }
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path === '/v1/messages') return anthropic(req, res, body);
    if (req.method === 'POST' && path === '/v1/responses') return openai(req, res, body);
    ledger({ api: 'other', method: req.method, url: path });
    if (path === '/v1/models') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ object: 'list', data: [] }));
    }
    res.writeHead(req.method === 'HEAD' ? 200 : 404, { 'content-type': 'application/json' });
    res.end(req.method === 'HEAD' ? undefined : '{"error":{"type":"not_found_error","message":"não existe"}}');
  });
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
