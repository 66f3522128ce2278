// Technical terms: a plain label for everyone, the technical form for those who want it.
export type GlossaryKey =
  | "init" | "planning" | "aiContext" | "chat" | "build" | "gate0" | "gate1" | "gate2" | "gate3" | "engine"
  | "effort" | "worktree" | "artifacts" | "spec" | "plan" | "phases" | "stale" | "commit" | "branch" | "maxCycles";

export interface Term {
  label: string;
  technical: string;
  shown: "chip" | "tooltip";
}

const t = (key: string, technical: string, shown: "chip" | "tooltip" = "chip"): Term => ({ label: `glossary.${key}`, technical, shown });

export const glossary: Readonly<Record<GlossaryKey, Term>> = Object.freeze({
  init: t("init", "/init"),
  planning: t("planning", "/planning"),
  aiContext: t("aiContext", "/ai-context"),
  chat: t("chat", "chat"),
  build: t("build", "developer.sh"),
  gate0: t("gate0", "G0", "tooltip"),
  gate1: t("gate1", "G1", "tooltip"),
  gate2: t("gate2", "G2", "tooltip"),
  gate3: t("gate3", "G3", "tooltip"),
  engine: t("engine", "Engine"),
  effort: t("effort", "Effort"),
  worktree: t("worktree", "worktree"),
  artifacts: t("artifacts", "Artefatos"),
  spec: t("spec", "SPEC.md"),
  plan: t("plan", "PLAN.md"),
  phases: t("phases", "PHASES.md"),
  stale: t("stale", "stale"),
  commit: t("commit", "Commit"),
  branch: t("branch", "Branch"),
  maxCycles: t("maxCycles", "--max-cycles"),
});
