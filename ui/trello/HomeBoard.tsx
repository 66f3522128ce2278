// The project home's board view: the board with the home's prompt when Trello is not
// connected, the board's rules at a glance, the full-screen switch, and each card's
// feature (from the runs recorded with its card id) on its tile.
import { useEffect, useRef, useState } from "react";
import { Button, cx, useOutsidePress } from "../frame/controls";
import { messageText as m } from "../frame/i18n";
import { openSettings } from "../frame/navigation";
import { setSlice, useAppState } from "../frame/store";
import { useHistory, useMetrics } from "../core/history";
import { featureStatusOf, featuresOf, normalDocPath, recordedRunOf, type FeatureStatus, type HistoryRun } from "../core/projectHome";
import { useProjectTree } from "../core/projectData";
import { loadFlow, type Flow } from "./automation";
import { lazyView } from "../frame/slots";
import type { CardFeature } from "./BoardView";
import { RuleLine } from "./RulesPanel";
import type { ActiveCard, BoardSnapshot } from "../core/trelloState";

// The board and its card sheet are drawn only in the home's board view, not in its first
// (list) view: their code is fetched when the board is first shown.
const TrelloBoardView = lazyView(() => import("./BoardView").then((m) => m.TrelloBoardView));

const ACTION: Record<FeatureStatus, CardFeature["action"]> = { building: "follow", done: "review", planReady: "build", planning: "continue" };

/** The feature folder a run input names when it is a feature's phases document. */
export function featureOfInput(input: string): string | null {
  const m = /(?:^|\/)\.spec\/features\/([^/]+)\/PHASES\.md$/.exec(normalDocPath(input));
  return m ? m[1] : null;
}

interface DatasetRun {
  runId?: unknown;
  cardId?: unknown;
  startedAt?: unknown;
}

/** For each card: the feature of its latest run (by start time), and the running one for the active card. */
export function cardFeatureSlugs(
  datasetRuns: readonly DatasetRun[],
  historyRuns: readonly { runId?: unknown; input?: unknown }[],
  running: { input: string | null; activeCardId: string | null },
): Map<string, string> {
  const inputByRun = new Map<string, string>();
  for (const h of historyRuns) if (typeof h.runId === "string" && typeof h.input === "string") inputByRun.set(h.runId, h.input);
  const best = new Map<string, { slug: string; at: number }>();
  for (const r of datasetRuns) {
    if (typeof r.cardId !== "string" || r.cardId === "" || typeof r.runId !== "string") continue;
    const input = inputByRun.get(r.runId);
    const slug = input ? featureOfInput(input) : null;
    if (!slug) continue;
    const at = typeof r.startedAt === "number" ? r.startedAt : 0;
    const cur = best.get(r.cardId);
    if (!cur || at >= cur.at) best.set(r.cardId, { slug, at });
  }
  const out = new Map([...best].map(([card, v]) => [card, v.slug]));
  if (running.input && running.activeCardId) {
    const slug = featureOfInput(running.input);
    if (slug) out.set(running.activeCardId, slug);
  }
  return out;
}

function useCardFeatures(project: string): (cardId: string) => CardFeature | null {
  const metrics = useMetrics(project);
  const { history } = useHistory(project);
  const tree = useProjectTree(project);
  const runActive = useAppState((s) => s.run.active || s.run.starting);
  const activeInput = useAppState((s) => {
    const doc = (s.run.started as { options?: { doc?: unknown } } | null)?.options?.doc;
    return typeof doc === "string" ? doc : null;
  });
  const activeCard = useAppState((s) => (s.trelloAutomation.activeCard as ActiveCard | null)?.cardId ?? null);
  const historyRuns = (history?.runs ?? []) as { runId?: unknown; input?: unknown }[];
  const slugs = cardFeatureSlugs((metrics.data?.runs ?? []) as DatasetRun[], historyRuns, { input: runActive ? activeInput : null, activeCardId: activeCard });
  const features = featuresOf(tree) ?? [];
  const recorded = historyRuns.map(recordedRunOf).filter((r): r is HistoryRun => r !== null);
  return (cardId) => {
    const slug = slugs.get(cardId);
    const feature = slug ? features.find((f) => f.name === slug) : undefined;
    if (!slug) return null;
    const status = featureStatusOf(feature ?? { name: slug, hasPhases: true }, runActive ? activeInput : null, recorded);
    return { status, action: ACTION[status] };
  };
}

function Disconnected() {
  return (
    <div className="nv-trello-prompt">
      <h2 className="nv-trello-cardtitle">{m("trello.home.disconnectedTitle")}</h2>
      <p>{m("trello.home.disconnectedText")}</p>
      <Button variant="primary" onClick={() => openSettings("integrations")}>{m("trello.connect")}</Button>
    </div>
  );
}

function CurrentRules() {
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  const selected = useAppState((s) => s.trello.selectedBoardId);
  const flow = useAppState((s) => s.trelloAutomation.flow) as Flow;
  const board = useAppState((s) => s.trello.board) as BoardSnapshot | null;
  useOutsidePress(open, [wrap], () => setOpen(false));
  useEffect(() => {
    if (open && selected && flow.boardId !== selected) void loadFlow(selected);
  }, [open, selected, flow.boardId]);
  const loaded = !!selected && flow.boardId === selected && !flow.loading;
  return (
    <div className="nv-trello-menu" ref={wrap} onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), setOpen(false))}>
      <Button size="sm" variant="ghost" aria-pressed={open} aria-expanded={open} onClick={() => setOpen(!open)}>{m("trello.home.rulesToggle")}</Button>
      {open && (
        <div className="nv-popup nv-trello-popup nv-trello-rulespop" role="dialog" aria-label={m("trello.home.rulesTitle")}>
          <div className="nv-smallcaps">{m("trello.home.rulesTitle")}</div>
          {!loaded ? <p className="nv-trello-hint">{m("trello.home.rulesIntro")}</p>
            : flow.rules.length === 0 ? <p className="nv-trello-hint">{m("trello.home.noRules")}</p>
            : <ul className="nv-trello-rulelist">{flow.rules.map((r) => <li key={`${r.command}|${r.moment}`} className="nv-trello-row"><RuleLine rule={r} board={board} /></li>)}</ul>}
        </div>
      )}
    </div>
  );
}

function FullscreenToggle() {
  const full = useAppState((s) => s.ui.homeBoardFullscreen);
  return (
    <Button size="sm" variant="ghost" aria-pressed={full} onClick={() => setSlice("ui", { homeBoardFullscreen: !full })}>
      {full ? m("trello.home.exitFullscreen") : m("trello.home.fullscreen")}
    </Button>
  );
}

export function HomeBoard({ project }: { project: string }) {
  const full = useAppState((s) => s.ui.homeBoardFullscreen);
  const featureOf = useCardFeatures(project);
  return (
    <div className={cx("nv-trello-home", full && "is-fullscreen")}>
      <TrelloBoardView disconnected={<Disconnected />} featureOf={featureOf} leading={<CurrentRules />} trailing={<FullscreenToggle />} />
    </div>
  );
}
