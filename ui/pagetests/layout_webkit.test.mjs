// The views as WebKitGTK lays them out, at the window's small, default and large sizes:
// nothing spills out of its box, no text is cut by its container, nothing is drawn over
// a control. The same page and stub bridge as the chromium tests; only the engine differs.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { By, click, layoutProblems, shot, waitText, webkitSession } from "./webkit.mjs";
import { PROJECT } from "./harness.mjs";
import { weeksOfWork } from "./weeks.mjs";

const session = webkitSession();
const SIZES = [
  { width: 1024, height: 700 },
  { width: 1280, height: 800 },
  { width: 1440, height: 900 },
];
const EMPTY = { runs: [], sessions: [], phases: [], projects: [] };
const at = (size) => `${size.width}x${size.height}`;
const P = PROJECT.path;
const now = Math.floor(Date.now() / 1000);

// A project with some weeks of work: builds, a conversation, a Trello board and git changes.
const { runs, DATASET, HISTORY } = weeksOfWork(P, now);
const member = (id, fullName, initials) => ({ id, fullName, initials });
const card = (id, idList, pos, name, extra = {}) => ({ id, idList, name, pos, url: `https://trello.com/c/${id}`, due: null, labels: [], members: [], attachmentCount: 0, ...extra });
const WORKING = {
  metrics_dataset: DATASET,
  history_list: HISTORY,
  trello_status: { connected: true, hasApiKey: true, apiKeyMasked: "********abcd" },
  trello_boards: [{ id: "b1", name: "Loja virtual", url: "https://trello.com/b/b1" }],
  trello_board: {
    lists: [{ id: "todo", name: "A fazer", pos: 1 }, { id: "doing", name: "Fazendo", pos: 2 }, { id: "done", name: "Feito", pos: 3 }],
    cards: [
      card("c1", "todo", 65536, "Página de preços com os planos mensal e anual lado a lado", { labels: [{ name: "Front", color: "blue" }], members: [member("m1", "Ana Souza", "AS")], attachmentCount: 2, due: "2026-03-05T12:00:00.000Z" }),
      card("c2", "todo", 131072, "Login com Google", { labels: [{ name: "Bug", color: "red" }] }),
      card("c3", "doing", 65536, "Relatório de vendas", { members: [member("m2", "Bruno Lima", "BL")] }),
    ],
    members: [member("m1", "Ana Souza", "AS"), member("m2", "Bruno Lima", "BL")],
  },
  trello_board_labels: [{ id: "g1", name: "Bug", color: "red" }, { id: "g2", name: "Front", color: "blue" }],
  git_status: { staged: [{ path: "src/carrinho/resumo.ts", kind: "modificado" }], unstaged: [{ path: "src/app.ts", kind: "modificado" }], untracked: ["notas.md"], conflicts: [] },
  git_branches: { current: "main", branches: ["main", "norvane/login-20260301"], detached: false, upstream: "origin/main", ahead: 1, behind: 0, remotes: ["origin"], publishRemote: "origin", mergeInProgress: false, rebaseInProgress: false },
  git_log: [{ hash: "aaaaaaa", message: "feat: (phase-1) catálogo de produtos com filtros por categoria", date: "2026-03-01T10:10:00Z" }],
};

// The check itself, on small pages: what it must catch and what it must let be.
describe("the layout check", () => {
  const box = "width:200px;border:1px solid #888;background:#222;color:#eee;font:14px sans-serif";
  const cases = [
    ["a card shorter than its text", `<div style="${box};height:20px">uma linha<br>outra linha</div>`, /transborda: "outra linha" sai de div/],
    ["a grid row shorter than its card", `<div style="display:grid;grid-template-rows:30px"><div style="${box}"><p style="margin:0;height:60px">alto</p></div></div>`, /transborda: p "alto" sai de div/],
    ["text cut by a box that hides its overflow", `<div style="${box};height:18px;overflow:hidden">linha um<br>linha dois</div>`, /texto cortado: "linha dois" por div/],
    ["a label drawn over a button", `<div style="position:relative;height:40px"><button style="width:120px;height:30px">Salvar</button><span style="position:absolute;left:10px;top:8px">sobreposto</span></div>`, /sobreposto: "sobreposto" desenhado sobre button "Salvar"/],
    ["a transparent layer over a button", `<div style="position:relative"><button style="width:120px;height:30px">Enviar</button><div style="position:absolute;inset:0"></div></div>`, /sobreposto: div cobre button "Enviar"/],
    ["a panel pushed sideways by a wide row", `<div style="${box};height:60px;overflow:auto"><div style="display:flex"><span style="flex:none;width:300px">larga</span></div></div>`, /rola de lado: span "larga" é mais largo que div/],
    ["a strip of lists that scrolls sideways", `<div style="${box};overflow-x:auto;overflow-y:hidden"><div style="display:flex"><span style="flex:none;width:300px">lista</span></div></div>`, null],
    ["text cut with an ellipsis", `<div style="${box};white-space:nowrap;overflow:hidden;text-overflow:ellipsis">um título longo demais para a caixa estreita</div>`, null],
    ["a box that scrolls", `<div style="${box};height:30px;overflow:auto">a<br>b<br>c<br>d</div>`, null],
    ["a closed details", `<div style="${box}"><details><summary>Avançado</summary><p style="height:300px">escondido</p></details></div>`, null],
    ["a panel that covers another view", `<div style="position:relative;height:80px"><button>Atrás</button><div style="position:absolute;inset:0;background:#111;color:#eee">Painel por cima</div></div>`, null],
  ];
  for (const [what, html, expected] of cases) {
    it(`${expected ? "finds" : "lets be"} ${what}`, async () => {
      const d = session.driver;
      await session.blank({ width: 800, height: 600 });
      await d.executeScript("document.body.innerHTML = arguments[0]", html);
      const found = await layoutProblems(d);
      if (expected) assert.ok(found.some((p) => expected.test(p)), JSON.stringify(found));
      else assert.deepEqual(found, []);
    });
  }
});

describe("the views in WebKitGTK", () => {
  for (const size of SIZES) {
    it(`lay out whole for a new user at ${at(size)}`, async () => {
      const d = session.driver;
      const { errors } = await session.open({ project: PROJECT, prefs: { "ui.profile": "desenvolvedor", "ui.startMode": "inicio" }, responses: { metrics_dataset: EMPTY } }, size);
      const found = {};
      const look = async (view, scope) => {
        await shot(d, `webkit-${view}-${at(size)}`);
        const p = await layoutProblems(d, scope);
        if (p.length) found[view] = p;
      };
      for (const [mode, text] of [["Início", "Projeto ativo"], ["Conversar", "Começar uma conversa"], ["Construir", "Começar a construir"], ["Revisar", ""], ["Código", ""]]) {
        await click(d, mode);
        if (text) await waitText(d, text);
        await look(mode.toLowerCase());
      }
      await click(d, "Painel");
      await waitText(d, "Sem série no período");
      await look("painel");
      await click(d, "Configurações");
      for (const section of ["Assistentes de IA", "Notificações", "Aparência e perfil", "Integrações", "Orçamento e metas", "Atualizações", "Sobre e ajuda"]) {
        await click(d, section, "nav button");
        await look(`configuracoes-${section.split(" ")[0].toLowerCase()}`);
      }
      assert.deepEqual(found, {});
      assert.deepEqual(await errors(), []);
    });

    it(`lay out whole with a project's builds, board and changes at ${at(size)}`, async () => {
      const d = session.driver;
      const prefs = { "ui.profile": "guiado", "ui.startMode": "inicio", [`trello.board:${P}`]: { boardId: "b1" }, "painel.budget": { amount: 50, currency: "USD" } };
      const { errors } = await session.open({ project: PROJECT, prefs, responses: WORKING }, size);
      const found = {};
      const look = async (view, scope) => {
        await shot(d, `webkit-${view}-${at(size)}`);
        const p = await layoutProblems(d, scope);
        if (p.length) found[view] = p;
      };
      await click(d, "Quadro");
      await waitText(d, "Relatório de vendas");
      await look("quadro");
      await click(d, "Painel");
      await waitText(d, "Custo total");
      await waitText(d, "gpt-5");
      await look("painel-dados");
      await click(d, "Construções");
      await waitText(d, "f3");
      await d.findElement(By.css('tr[data-run-row="3"] td:nth-child(2)')).click();
      await waitText(d, "Retomar da fase pendente");
      await look("painel-construcoes");
      await click(d, "Painel");
      await click(d, "Código");
      await click(d, "Git");
      await waitText(d, "notas.md");
      await look("git");
      assert.deepEqual(found, {});
      assert.deepEqual(await errors(), []);
    });
  }
});
