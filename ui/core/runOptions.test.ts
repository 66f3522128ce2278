import { describe, expect, it } from "vitest";
import {
  applyEngine, applyProfile, buildEngineChoice, defaultBuildEngineOf, defaultForm, developerCommandLine, formFromOptions, uncommittedFiles,
  resolveForm, runOptionsFromForm, shellQuote, startReasonOf, type RunForm, type StartReasonInput,
} from "./runOptions";

const resolved = (change: Partial<RunForm> = {}) => resolveForm({ ...defaultForm(), ...change });

describe("form defaults", () => {
  it("starts on codex with three cycles and full verification", () => {
    const opts = runOptionsFromForm(resolved());
    expect(opts).toEqual({ doc: ".spec/init/project-phases.md", engine: "codex", keepGoing: false, maxCycles: 3, verify: "always" });
    expect(Object.keys(opts)).toEqual(["doc", "engine", "keepGoing", "maxCycles", "verify"]);
  });

  it.each([
    ["claude", "claude"], ["cursor", "cursor"], ["codex", "codex"], ["agent", "codex"], [null, "codex"], [3, "codex"],
  ])("the preference %j makes the default build engine %s", (pref, engine) => {
    expect(defaultBuildEngineOf(pref)).toBe(engine);
  });
});

describe("runOptionsFromForm", () => {
  it.each<[string, Partial<RunForm>, Record<string, unknown>]>([
    ["maxCycles 0 sends 3", { maxCycles: "0" }, { maxCycles: 3 }],
    ["maxCycles abc sends 3", { maxCycles: "abc" }, { maxCycles: 3 }],
    ["maxCycles 2.5 sends 3", { maxCycles: "2.5" }, { maxCycles: 3 }],
    ["maxCycles 7 is kept as a number", { maxCycles: "7" }, { maxCycles: 7 }],
    ["from 0 sends no from", { from: "0" }, { from: undefined }],
    ["from x sends no from", { from: "x" }, { from: undefined }],
    ["from 4 is sent", { from: "4" }, { from: 4 }],
    ["a blank test command is not sent", { testCmd: "   " }, { testCmd: undefined }],
    ["a test command is sent untrimmed", { testCmd: " npm test " }, { testCmd: " npm test " }],
    ["a blank document falls back to the default", { doc: "  " }, { doc: ".spec/init/project-phases.md" }],
    ["a document is trimmed", { doc: " docs/PHASES.md " }, { doc: "docs/PHASES.md" }],
    ["an effort the engine offers is sent", { engine: "claude", effort: "high" }, { effort: "high" }],
    ["cursor sends no effort", { engine: "cursor", effort: "high" }, { effort: undefined }],
    ["an unknown effort is dropped", { effort: "turbo" }, { effort: undefined }],
    ["a null model is the engine's default", { model: null }, { model: undefined }],
    ["a chosen model is sent", { model: "gpt-5" }, { model: "gpt-5" }],
  ])("%s", (_name, change, expected) => {
    const opts = runOptionsFromForm(resolved(change)) as unknown as Record<string, unknown>;
    for (const [k, v] of Object.entries(expected)) expect(opts[k]).toEqual(v);
  });

  it("writes every key in alphabetical order", () => {
    const opts = runOptionsFromForm(resolved({ engine: "claude", model: "opus", effort: "max", from: "2", testCmd: "make", keepGoing: true, verify: "off" }));
    const keys = Object.keys(opts);
    expect(keys).toEqual([...keys].sort());
    expect(keys).toHaveLength(9);
  });
});

describe("resolveForm", () => {
  it.each<[string, Partial<RunForm>, Parameters<typeof resolveForm>[1], string | null]>([
    ["an absent model follows the stored default", {}, { storedModel: "o3" }, "o3"],
    ["a form model wins over the stored default", { model: "gpt-5" }, { storedModel: "o3" }, "gpt-5"],
    ["an unusable engine has no model", { model: "gpt-5" }, { engineUsable: false }, null],
    ["a model missing from the loaded list is dropped", { model: "gone" }, { models: ["a", "b"] }, null],
    ["an empty model list does not judge the model", { model: "x" }, { models: [] }, "x"],
  ])("%s", (_n, change, ctx, model) => {
    expect(resolveForm({ ...defaultForm(), ...change }, ctx).model).toBe(model);
  });

  it("fills the test command and document from the project", () => {
    const r = resolveForm(defaultForm(), { detectedTestCmd: "cargo test", chosenDoc: ".spec/features/login/PHASES.md" });
    expect(r.testCmd).toBe("cargo test");
    expect(r.doc).toBe(".spec/features/login/PHASES.md");
    expect(resolveForm(defaultForm()).testCmd).toBe("");
  });
});

describe("profiles", () => {
  const models = ["claude-sonnet-4", "claude-haiku-4", "claude-opus-4", "claude-opus-3"];
  it.each<[string, RunForm["engine"], "balanced" | "fast" | "quality", readonly string[] | null, Partial<RunForm>, boolean]>([
    ["fast on claude picks the first haiku", "claude", "fast", models, { maxCycles: "2", verify: "auto", effort: "low", model: "claude-haiku-4" }, true],
    ["quality on claude picks the first opus", "claude", "quality", models, { maxCycles: "5", verify: "always", effort: "high", model: "claude-opus-4" }, true],
    ["balanced goes back to the engine's defaults", "claude", "balanced", models, { maxCycles: "3", verify: "always", effort: "", model: null }, true],
    ["fast without a loaded list leaves the model absent", "codex", "fast", null, { effort: "low" }, false],
    ["quality on cursor sets no effort and keeps the model", "cursor", "quality", models, { maxCycles: "5", effort: "" }, false],
  ])("%s", (_n, engine, id, list, expected, hasModel) => {
    const form = applyProfile({ ...defaultForm(engine) }, id, list);
    expect(form).toMatchObject({ ...expected, profile: id });
    expect("model" in form).toBe(hasModel);
  });

  it("switching the engine clears the model and an effort the engine lacks", () => {
    const form = applyEngine({ ...defaultForm("claude"), model: "opus", effort: "high" }, "cursor", true);
    expect("model" in form).toBe(false);
    expect(form.effort).toBe("");
    expect(form.engineManual).toBe(true);
  });
});

describe("developerCommandLine", () => {
  it.each<[string, Partial<RunForm>, string]>([
    ["plain defaults", {}, "scripts/developer.sh --engine codex --max-cycles 3 .spec/init/project-phases.md"],
    ["a document with blanks is quoted, the engine stays bare", { doc: "docs/meu plano.md" }, 'scripts/developer.sh --engine codex --max-cycles 3 "docs/meu plano.md"'],
    ["verify auto goes to the environment", { verify: "auto" }, "DEVELOPER_VERIFY=auto scripts/developer.sh --engine codex --max-cycles 3 .spec/init/project-phases.md"],
    ["verify off and keep going are flags", { verify: "off", keepGoing: true }, "scripts/developer.sh --engine codex --max-cycles 3 --no-verify --keep-going .spec/init/project-phases.md"],
    ["all options in order", { engine: "claude", model: "opus", effort: "high", from: "2", maxCycles: "4", testCmd: "npm test" },
      'scripts/developer.sh --engine claude --model opus --effort high --from 2 --max-cycles 4 --test-cmd "npm test" .spec/init/project-phases.md'],
    ["shell specials are escaped", { testCmd: 'echo "$HOME" `x` \\' }, 'scripts/developer.sh --engine codex --max-cycles 3 --test-cmd "echo \\"\\$HOME\\" \\`x\\` \\\\" .spec/init/project-phases.md'],
  ])("%s", (_n, change, line) => {
    expect(developerCommandLine(runOptionsFromForm(resolved(change))).commandLine).toBe(line);
  });

  it("keeps argv and env apart from the shown line", () => {
    const cmd = developerCommandLine(runOptionsFromForm(resolved({ engine: "cursor", effort: "high", verify: "auto" })));
    expect(cmd.argv).toEqual(["--engine", "cursor", "--max-cycles", "3", ".spec/init/project-phases.md"]);
    expect(cmd.env).toEqual({ DEVELOPER_VERIFY: "auto" });
  });

  it.each([
    ["", '""'], ["abc", "abc"], ["a/b.c:d=e@f%g+h,i-j_k", "a/b.c:d=e@f%g+h,i-j_k"], ["a b", '"a b"'],
    ["it's", '"it\'s"'], ["ção", '"ção"'], ["a;b", '"a;b"'],
  ])("shellQuote(%j) = %s", (word, quoted) => {
    expect(shellQuote(word)).toBe(quoted);
  });
});

describe("start reason", () => {
  const base: StartReasonInput = {
    project: "/p", worktree: { on: false, available: true, reason: null }, mainRunBusy: false, externalLock: null,
    engine: "codex", engineState: { installed: true, loggedIn: true },
  };
  it.each<[string, Partial<StartReasonInput>, unknown]>([
    ["ready", {}, null],
    ["no project", { project: null }, { key: "build.reason.noProject" }],
    ["a run of the main tree", { mainRunBusy: true }, { key: "build.reason.busy" }],
    ["a lock held by the command line", { externalLock: { origin: "cli", reason: "em uso pelo terminal", project: "/p" } }, { text: "em uso pelo terminal" }],
    ["a lock on another project does not count", { externalLock: { origin: "cli", reason: "x", project: "/q" } }, null],
    ["a worktree run ignores the main tree's run", { mainRunBusy: true, worktree: { on: true, available: true, reason: null } }, null],
    ["an unavailable worktree", { worktree: { on: true, available: false, reason: "sem git" } }, { text: "sem git" }],
    ["an engine not installed", { engine: "cursor", engineState: { installed: false, loggedIn: false } }, { key: "build.reason.notInstalled", params: { name: "agent" } }],
    ["an engine logged out", { engineState: { installed: true, loggedIn: false } }, { key: "build.reason.loggedOut", params: { name: "codex" } }],
  ])("%s", (_n, change, reason) => {
    expect(startReasonOf({ ...base, ...change })).toEqual(reason);
  });
});

describe("run options back to the form", () => {
  it("resumes with the run's options and marks the engine picked", () => {
    const f = formFromOptions({ engine: "cursor", effort: "high", maxCycles: 4, doc: ".spec/features/x/PHASES.md", keepGoing: true, verify: "auto" });
    expect(f).toMatchObject({ engine: "cursor", effort: "", maxCycles: "4", doc: ".spec/features/x/PHASES.md", keepGoing: true, verify: "auto", testCmd: "", engineManual: true, profile: null });
  });

  it.each<[string, Record<string, unknown>, string | null]>([
    ["a run with the default settings was balanced", { engine: "codex", maxCycles: 3, verify: "always", keepGoing: false, doc: "d" }, "balanced"],
    ["fast on claude with its haiku", { engine: "claude", maxCycles: 2, verify: "auto", effort: "low", model: "claude-haiku-4", doc: "d" }, "fast"],
    ["fast whose model list was not loaded", { engine: "codex", maxCycles: 2, verify: "auto", effort: "low", doc: "d" }, "fast"],
    ["quality on cursor, which has no effort", { engine: "cursor", maxCycles: 5, verify: "always", model: "gpt-5", doc: "d" }, "quality"],
    ["balanced settings with a chosen model were changed by hand", { engine: "claude", maxCycles: 3, verify: "always", model: "claude-opus-4", doc: "d" }, null],
    ["four attempts were changed by hand", { engine: "codex", maxCycles: 4, verify: "always", doc: "d" }, null],
  ])("%s", (_n, options, profile) => {
    expect(formFromOptions(options).profile).toBe(profile);
  });
});

describe("the engine a build takes without the user's pick", () => {
  type Inst = Partial<Record<RunForm["engine"], boolean>>;
  it.each<[string, RunForm["engine"], Inst, RunForm["engine"], RunForm["engine"] | null]>([
    ["the default when it is installed", "codex", { codex: true, claude: true }, "codex", null],
    ["only claude installed", "codex", { codex: false, claude: true, cursor: false }, "claude", "codex"],
    ["only the agent installed", "codex", { codex: false, claude: false, cursor: true }, "cursor", "codex"],
    ["codex comes first when the chosen default is missing", "cursor", { codex: true, claude: true, cursor: false }, "codex", "cursor"],
    ["nothing installed keeps the default", "codex", { codex: false, claude: false, cursor: false }, "codex", null],
    ["engines not checked yet keep the default", "codex", {}, "codex", null],
  ])("%s", (_n, preferred, inst, engine, missing) => {
    expect(buildEngineChoice(preferred, (e) => inst[e] ?? null)).toEqual({ engine, missing });
  });
});

describe("uncommitted files of the main tree", () => {
  it.each<[string, unknown, number]>([
    ["no status yet", null, 0],
    ["a clean tree", { staged: [], unstaged: [], untracked: [], conflicts: [] }, 0],
    ["a file staged and changed again counts once", { staged: [{ path: "a.ts" }], unstaged: [{ path: "a.ts" }, { path: "b.ts" }], untracked: ["c.md"], conflicts: [] }, 3],
    ["a conflict counts", { staged: [], unstaged: [], untracked: [], conflicts: ["d.ts"] }, 1],
  ])("%s", (_n, status, n) => {
    expect(uncommittedFiles(status)).toBe(n);
  });
});
