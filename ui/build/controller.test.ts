import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reset, setSlice } from "../frame/store";
import { startRun } from "./controller";

let calls: { cmd: string; args: Record<string, unknown> }[] = [];

beforeEach(() => {
  reset();
  calls = [];
  window.__norvane_bridge = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      return null;
    },
  };
  setSlice("project", { current: { path: "/p", hasGit: true } });
});
afterEach(() => {
  delete window.__norvane_bridge;
});

const runStart = () =>
  calls.filter((c) => c.cmd === "core_request").map((c) => c.args.payload as Record<string, unknown>).find((p) => p.type === "run.start");

describe("startRun", () => {
  it.each([
    ["the PATH the engines were found on", "/home/ana/.local/bin:/usr/bin", "/home/ana/.local/bin:/usr/bin"],
    ["an empty text when no PATH is known", null, ""],
  ])("sends %s", async (_name, path, sent) => {
    setSlice("engines", { path } as never);
    expect(await startRun()).toBe(true);
    expect(runStart()).toMatchObject({ project: "/p", pathEnv: sent });
  });
});
