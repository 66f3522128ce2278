import { describe, expect, it } from "vitest";
import { emptyStrip, withClosed, withDefaultShell, withExit, withNewShell, withRequest, withSelected, type Strip } from "./terminalTabs";

const ids = (s: Strip) => s.tabs.map((t) => t.id);
const three = () => withNewShell(withNewShell(withDefaultShell(emptyStrip())));

describe("terminal strip", () => {
  it("the first shell is 'Terminal', the next ones are numbered", () => {
    const s = three();
    expect(s.tabs.map((t) => t.title)).toEqual(["Terminal", "Terminal 2", "Terminal 3"]);
    expect(s.activeId).toBe("shell-3");
    expect(s.focusKey).toBe(2);
    expect(withDefaultShell(s)).toBe(s);
  });

  it("a first shell made after a requested tab goes in front and does not take the focus from it", () => {
    const s = withDefaultShell(withRequest(emptyStrip(), { id: 4, cmd: "codex login", title: "Codex (codex)", engine: "codex" }));
    expect(ids(s)).toEqual(["shell-1", "login-4"]);
    expect(s.activeId).toBe("login-4");
  });

  it.each([
    ["the active middle tab: the one moving into its place", "shell-2", "shell-2", "shell-3"],
    ["the active last tab: the new last", "shell-3", "shell-3", "shell-2"],
    ["an inactive tab: the active one stays", "shell-1", "shell-3", "shell-1"],
  ])("closing %s", (_name, active, close, want) => {
    const s = withClosed(withSelected(three(), active), close);
    expect(s.activeId).toBe(want);
  });

  it("closing the only tab leaves none active", () => {
    expect(withClosed(withDefaultShell(emptyStrip()), "shell-1").activeId).toBeNull();
  });

  const login = (id: number, engine?: string) => ({ id, cmd: `${engine} login`, title: `Login ${engine}`, ...(engine ? { engine } : {}) });

  it.each<[string, (s: Strip) => Strip, string[], string]>([
    ["a request becomes an active login tab", (s) => withRequest(s, login(1, "claude")), ["shell-1", "login-1"], "login-1"],
    ["the same request id twice makes one tab", (s) => withRequest(withRequest(s, login(1, "claude")), login(1, "claude")), ["shell-1", "login-1"], "login-1"],
    [
      "a second login of an engine still running only activates its tab",
      (s) => withRequest(withSelected(withRequest(s, login(1, "claude")), "shell-1"), login(2, "claude")),
      ["shell-1", "login-1"],
      "login-1",
    ],
    [
      "a login after a failed one of the same engine takes its place",
      (s) => withRequest(withExit(withRequest(withRequest(s, login(1, "claude")), login(2, "codex")), "login-1", 1), login(3, "claude")),
      ["shell-1", "login-3", "login-2"],
      "login-3",
    ],
    ["requests without an engine always make a tab", (s) => withRequest(withRequest(s, login(1)), login(2)), ["shell-1", "login-1", "login-2"], "login-2"],
  ])("%s", (_name, step, want, active) => {
    const s = step(withDefaultShell(emptyStrip()));
    expect(ids(s)).toEqual(want);
    expect(s.activeId).toBe(active);
  });

  it.each([
    ["a shell that exits closes", "shell-1", 0, ["login-1"], undefined],
    ["a shell that fails closes too", "shell-1", 2, ["login-1"], undefined],
    ["an engine login that succeeds closes", "login-1", 0, ["shell-1"], undefined],
    ["an engine login that fails stays, marked", "login-1", 1, ["shell-1", "login-1"], 1],
  ])("%s", (_name, id, code, left, mark) => {
    const s = withExit(withRequest(withDefaultShell(emptyStrip()), login(1, "claude")), id, code);
    expect(ids(s)).toEqual(left);
    expect(s.tabs.find((t) => t.id === "login-1")?.exitCode).toBe(mark);
  });
});
