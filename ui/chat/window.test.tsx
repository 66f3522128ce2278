// The conversation model inside the window's frame: what a change of folder does to the
// conversations, and the core's failures as the status bar lists them with the conversation's
// route installed.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppRoot } from "../frame/root";
import { deliver } from "../frame/bridge";
import { applyProject, registerProjectReset } from "../frame/project";
import { getState, reset, setSlice } from "../frame/store";
import { subscribeCore } from "../core/bridge";
import { backend, bridge, calls } from "../testing/bridge";
import { installSessionModel, resetForProject } from "./session";

const PROJECT = { path: "/home/ana/loja", hasGit: true };
const stops: (() => void)[] = [];

beforeEach(() => {
  reset();
  bridge({ project_current: PROJECT, projects_recent: [{ path: PROJECT.path, lastOpenedAt: 2 }] });
});
afterEach(() => {
  stops.splice(0).forEach((s) => s());
  cleanup();
});

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("a change of folder", () => {
  it("cancels the window's sessions and resets the conversation tabs; the same folder again keeps them", async () => {
    stops.push(installSessionModel(), registerProjectReset(resetForProject));
    applyProject({ path: "/a", hasGit: true });
    setSlice("session", { command: "chat", appSessionId: "s1", project: "/a", active: true });
    const before = getState().tabs.items[0].id;

    applyProject({ path: "/a", hasGit: true });
    expect(getState().session.appSessionId).toBe("s1");

    applyProject({ path: "/b", hasGit: false });
    await flush();
    const cancels = calls.filter((c) => c.cmd === "core_request").map((c) => c.args.payload);
    expect(cancels).toEqual([{ type: "session.cancel", sessionId: "s1", project: "/a" }]);
    const st = getState();
    expect(st.session.appSessionId).toBeNull();
    expect(st.tabs.items).toHaveLength(1);
    expect(st.tabs.items[0].id).not.toBe(before);
  });
});

describe("the core's failures", () => {
  it("lists each core error once in the status bar, with the conversation's route installed", async () => {
    backend.prefs.set("ui.profile", "desenvolvedor");
    stops.push(subscribeCore(), installSessionModel());
    render(<AppRoot />);
    await waitFor(() => expect(getState().project.current).not.toBeNull());
    act(() => deliver("core://event", JSON.stringify({ type: "error", context: "runner", message: "run.start recusado" })));
    expect(getState().core.errors).toEqual([{ context: "runner", message: "run.start recusado" }]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "1 erro" }));
    });
    const list = within(screen.getByRole("dialog", { name: "Erros recentes" })).getByRole("list");
    expect(list.textContent).toBe("runner: run.start recusado");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Limpar" }));
    });
    expect(screen.queryByRole("button", { name: "1 erro" })).toBeNull();
  });
});
