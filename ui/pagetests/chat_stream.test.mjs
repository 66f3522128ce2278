// A long reply streaming into the conversation: the log draws what can be seen while it
// follows its end, keeps what waits for the user, and gives the wider window back, without
// moving the rows in view, once the user scrolls up.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { coreSent, emitCore as emit, ENGINES_CLAUDE_READY, openPage, pageSession, PROJECT } from "./harness.mjs";

const session = pageSession();

async function startChat(page) {
  await page.keyboard.press("Control+2");
  await emit(page, ENGINES_CLAUDE_READY);
  const first = page.getByRole("textbox", { name: "Primeira mensagem" });
  await first.fill("Explique o carrinho");
  await first.press("Enter");
  await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "session.start"));
  const [start] = await coreSent(page, "session.start");
  const base = { sessionId: start.sessionId, project: PROJECT.path };
  await emit(page, { type: "session.started", ...base, session_id: "eng-s", command: "chat", engine: "claude", model: "sonnet" });
  return base;
}

/** Replays events in bursts of `perFrame`, one burst per frame, as a fast engine sends them. */
const replay = (page, events, perFrame = 40) =>
  page.evaluate(
    async ({ events, perFrame }) => {
      for (let i = 0; i < events.length; i += perFrame) {
        for (const e of events.slice(i, i + perFrame)) window.__norvane_event("core://event", JSON.stringify(e));
        await new Promise((r) => requestAnimationFrame(() => r()));
      }
    },
    { events, perFrame },
  );

const replies = (base, from, n) =>
  Array.from({ length: n }, (_, i) => ({ type: "message.text", ...base, text: `Parte ${from + i}: o **carrinho** soma os itens.\n\n- item ${from + i}` }));

/** Rows drawn, whether the log sits at its end, and the newest row's place on the screen. */
const logState = (page) =>
  page.evaluate(() => {
    const log = document.querySelector(".nv-chat-log");
    const last = log.lastElementChild;
    return {
      replies: log.querySelectorAll(".nv-chat-reply").length,
      atEnd: log.scrollHeight - log.clientHeight - log.scrollTop <= 2,
      lastText: last?.textContent ?? "",
      lastTop: last?.getBoundingClientRect().top ?? 0,
      earlier: log.querySelector(".nv-chat-earlier")?.textContent ?? null,
    };
  });

/** After a stream of "Parte N" replies: their numbers in drawn order, whether the log sits at
 * its end, whether tool activity is its last row, every row in order (a reply's number, or
 * "atividade"), and the header's details. */
const streamEnd = (page) =>
  page.evaluate(() => {
    const l = document.querySelector(".nv-chat-log");
    return {
      parts: [...l.querySelectorAll(".nv-chat-reply")].map((r) => Number(/Parte (\d+)/.exec(r.textContent)[1])),
      atEnd: l.scrollHeight - l.clientHeight - l.scrollTop <= 2,
      lastIsActivity: l.lastElementChild.classList.contains("nv-chat-activity"),
      rows: [...l.children].map((r) => (r.classList.contains("nv-chat-activity") ? "atividade" : (/Parte (\d+)/.exec(r.textContent)?.[1] ?? r.textContent))),
      cost: document.querySelector(".nv-chat-meta").textContent,
    };
  });

/**
 * The log once it has settled at its end: formatting a reply changes its height, and the
 * log follows its end again on the next frame, which a loaded machine draws late.
 */
const settledEnd = async (page) => {
  await page.waitForFunction(() => {
    const l = document.querySelector(".nv-chat-log");
    return l.scrollHeight - l.clientHeight - l.scrollTop <= 2;
  });
  return streamEnd(page);
};

/** Waits until every reply in the log's view holds each of `parts` (elements of formatted Markdown). */
const formattedInView = (page, parts) =>
  page.waitForFunction((parts) => {
    const l = document.querySelector(".nv-chat-log");
    const box = l.getBoundingClientRect();
    const seen = [...l.querySelectorAll(".nv-chat-reply")].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > box.top && b.top < box.bottom;
    });
    return seen.length > 0 && seen.every((r) => parts.every((p) => r.querySelector(p)));
  }, parts);

describe("conversation log under a stream", () => {
  it("follows the end with the newest rows, widens upwards in place and keeps a question being answered", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" } });
    try {
      const base = await startChat(page);
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      await replay(page, replies(base, 1, 200));
      await log.getByText("Parte 200: o").waitFor();
      await page.waitForFunction(() => {
        const l = document.querySelector(".nv-chat-log");
        return l.scrollHeight - l.clientHeight - l.scrollTop <= 2;
      });
      const following = await logState(page);
      assert.match(following.lastText, /Parte 200/);
      // Only the newest replies are drawn while the log follows its end.
      assert.ok(following.replies < 100, `${following.replies} respostas desenhadas`);

      // The newest reply is formatted at once.
      await log.locator(".nv-chat-reply").last().locator("strong", { hasText: "carrinho" }).waitFor();

      // Scrolling up draws the usual window above, and the rows in view stay where they were.
      const moved = await page.evaluate(async () => {
        const l = document.querySelector(".nv-chat-log");
        l.dispatchEvent(new WheelEvent("wheel", { bubbles: true, deltaY: -120 }));
        l.scrollTop -= 120;
        await new Promise((r) => l.addEventListener("scroll", r, { once: true }));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return l.lastElementChild.getBoundingClientRect().top;
      });
      const wide = await logState(page);
      assert.ok(wide.replies > following.replies, `${wide.replies} > ${following.replies}`);
      assert.ok(Math.abs(moved - wide.lastTop) < 1);
      assert.equal(wide.atEnd, false);
      assert.match(wide.lastText, /Parte 200/);
      assert.equal(wide.earlier, null);

      // Replies that come into view are formatted.
      await formattedInView(page, ["strong"]);

      // The next event takes the log back to its end, and it stays there though the newest
      // rows grow before the scroll event comes (as replies formatted once they come into
      // view do on a loaded machine).
      // A question that the user is answering stays drawn, with what was typed, while many
      // replies follow it.
      await page.evaluate(() => {
        const l = document.querySelector(".nv-chat-log");
        const raf = window.requestAnimationFrame;
        window.requestAnimationFrame = (cb) =>
          raf((t) => {
            cb(t);
            if (l.scrollHeight - l.clientHeight - l.scrollTop > 2) return;
            window.requestAnimationFrame = raf;
            l.lastElementChild.style.paddingBottom = "400px";
          });
      });
      await emit(page, {
        type: "ask.user",
        ...base,
        request_id: "q1",
        questions: [{ question: "Qual moeda?", options: [{ label: "Real" }, { label: "Dólar" }] }],
      });
      await page.waitForFunction(() => {
        const l = document.querySelector(".nv-chat-log");
        return l.scrollHeight - l.clientHeight - l.scrollTop <= 2 && /Qual moeda/.test(l.lastElementChild.textContent);
      });
      // The growth is taken back before the card is clicked: clicking into the padded card
      // crashes the test browser's page now and then on a loaded machine.
      await page.evaluate(() => {
        for (const row of document.querySelectorAll(".nv-chat-log > *")) row.style.paddingBottom = "";
      });
      await log.getByText("Outra resposta…").click();
      await log.getByRole("textbox", { name: "Sua resposta para: Qual moeda?" }).fill("Euro");
      await replay(page, replies(base, 201, 80));
      await log.getByText("Parte 280: o").waitFor();
      assert.equal(await log.getByRole("textbox", { name: "Sua resposta para: Qual moeda?" }).inputValue(), "Euro");
      await page.waitForFunction(() => {
        const l = document.querySelector(".nv-chat-log");
        return l.scrollHeight - l.clientHeight - l.scrollTop <= 2 && /Parte 280/.test(l.lastElementChild.textContent);
      });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("draws a fast stream in order at its end and formats the replies in view once it pauses, while a lone reply is formatted at once", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" } });
    try {
      const base = await startChat(page);
      // Replies with inline code and lists between tool activity, as an engine at work sends them.
      const events = Array.from({ length: 400 }, (_, i) =>
        i % 5 === 4
          ? { type: "tool.use", ...base, name: "Read", input_summary: `src/arquivo_${i}.ts` }
          : { type: "message.text", ...base, text: `Parte ${i}: o **carrinho** aplica o \`frete\`.\n\n- item ${i}` },
      );
      await replay(page, events);
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      await log.getByText("Parte 398: o").waitFor();
      // Every reply that can be seen ends formatted, the rows keep the stream's order and the
      // log stays at its end.
      await formattedInView(page, ["strong", "code", "li"]);
      const drawn = await settledEnd(page);
      assert.equal(drawn.atEnd, true);
      // The stream ends on tool activity, drawn after its last reply.
      assert.equal(drawn.lastIsActivity, true);
      assert.equal(drawn.parts.at(-1), 398);
      assert.deepEqual(drawn.parts, [...new Set(drawn.parts)].sort((a, b) => a - b));

      // One reply on its own is drawn formatted in the draw that brings it, never as plain text first.
      const lone = await page.evaluate(async (e) => {
        window.__norvane_event("core://event", JSON.stringify(e));
        await Promise.resolve();
        const last = [...document.querySelectorAll(".nv-chat-log .nv-chat-reply")].at(-1);
        return { text: last.textContent.trim(), strong: !!last.querySelector("strong"), plain: !!last.querySelector(".nv-chat-plain") };
      }, { type: "message.text", ...base, text: "Parte 400: o **carrinho** fecha." });
      assert.deepEqual(lone, { text: "Parte 400: o carrinho fecha.", strong: true, plain: false });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("draws batches that come faster than frames in order at the end, past the log's cap, formats them once the stream pauses and keeps the header's cost current", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" } });
    try {
      const base = await startChat(page);
      // As the window sends a fast engine's output: batches of entries through the batch
      // entry, each in a task of its own, most of them before the page has drawn the one
      // before. Every tenth entry ends a turn with a higher cost. The stream goes past the
      // 5,000 entries a log keeps, where each batch pushes out as many as it brings: 37, so
      // that every entry's place changes with each batch, not by whole rounds of ten.
      await page.evaluate(async (base) => {
        const entry = (i) => {
          const k = i % 10;
          if (k < 6) return { type: "message.text", ...base, text: `Parte ${i}: o **carrinho** aplica o \`frete\`.` };
          if (k < 9) return { type: "tool.use", ...base, name: "Read", input_summary: `src/arquivo_${i}.ts` };
          return { type: "session.turn", ...base, turn: i, cost_usd: i / 100 };
        };
        for (let b = 0; b < 150; b++) {
          window.__norvane_events(Array.from({ length: 37 }, (_, k) => ["core://event", JSON.stringify(entry(b * 37 + k))]));
          await new Promise((r) => (b % 5 === 4 ? requestAnimationFrame(() => setTimeout(r, 0)) : setTimeout(r, 0)));
        }
      }, base);
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      await log.getByText("Parte 5545: o").waitFor();
      await formattedInView(page, ["strong", "code"]);
      const drawn = await settledEnd(page);
      assert.equal(drawn.atEnd, true);
      assert.equal(drawn.lastIsActivity, true);
      // The drawn replies are the stream's last ones, each once and in its order.
      const expected = Array.from({ length: 5550 }, (_, i) => i).filter((i) => i % 10 < 6).slice(-drawn.parts.length);
      assert.deepEqual(drawn.parts, expected);
      // Each group of tool activity sits right after the reply that came before it (the first
      // row drawn may be a group whose start lies above the window).
      const after = drawn.rows.flatMap((row, i) => (row === "atividade" && /^\d+$/.test(drawn.rows[i - 1]) ? [Number(drawn.rows[i - 1]) % 10] : []));
      assert.ok(after.length >= 2 && after.every((k) => k === 5), drawn.rows.join(" "));
      assert.match(drawn.cost, /US\$ 55,49/);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("keeps following when the log moves up without the user, as when rows above it are dropped", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" } });
    try {
      const base = await startChat(page);
      await replay(page, replies(base, 1, 120));
      const atEnd = () =>
        page.waitForFunction(() => {
          const l = document.querySelector(".nv-chat-log");
          return l.scrollHeight - l.clientHeight - l.scrollTop <= 2;
        });
      await atEnd();
      // The browser clamps the offset, and the stream goes on before the scroll event comes.
      await page.evaluate(() => {
        const l = document.querySelector(".nv-chat-log");
        l.scrollTop -= 300;
      });
      await replay(page, replies(base, 121, 40));
      await atEnd();
      const state = await logState(page);
      assert.match(state.lastText, /Parte 160/);
      assert.ok(state.replies < 100, `${state.replies} respostas desenhadas`);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  for (const [name, before] of [
    ["a short log", 0],
    ["a log at its cap of 5,000 entries, whose length no longer changes", 5200],
  ]) {
    it(`lets Parar be pressed again once the log moves on: ${name}`, async () => {
      const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" } });
      try {
        const base = await startChat(page);
        if (before > 0) {
          await page.evaluate(
            ({ events }) => window.__norvane_events(events.map((e) => ["core://event", JSON.stringify(e)])),
            { events: replies(base, 1, before) },
          );
          await page.getByText(`Parte ${before}: o`).waitFor();
        }
        const stop = page.getByRole("button", { name: "Parar" });
        await stop.click();
        await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "session.cancel"));
        assert.equal(await stop.isDisabled(), true);
        // A streamed reply changes nothing but the log: that is enough to offer the button again.
        await emit(page, replies(base, before + 1, 1)[0]);
        await page.waitForFunction(() => ![...document.querySelectorAll("button")].find((b) => b.textContent === "Parar")?.disabled);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});
