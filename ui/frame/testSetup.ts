// A view tested on its own is drawn as the window draws it once its code is in: with the
// catalogues of the views that load later already there.
import { configure } from "@testing-library/react";
import { afterEach, expect, vi } from "vitest";
import { loadLaterMessages } from "./i18n";

// The queries that wait (findBy…, waitFor) give up after one second unless told otherwise:
// on a small machine running the C++ and window tests beside these, a view whose code
// loads later can take longer to draw. They still end as soon as what they wait for is
// there.
configure({ asyncUtilTimeout: 10000 });

// A test that installs a stand-in bridge of its own must answer as the real handlers do:
// an answer that leaves the recorded shapes (testing/answers.json) fails the test, naming
// the command and the key, whatever the page made of it. The test bridge
// (testing/bridge.ts) checks its answers where they are given; an answer damaged on
// purpose is given as `malformed(value)` or through `backend.onMalformed`.
vi.mock("./bridge", async (importOriginal) => {
  const real = await importOriginal<typeof import("./bridge")>();
  const { isMalformed, noteAnswer } = await import("../testing/bridge");
  async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const v = await real.invoke<T>(cmd, args);
    if (!(window.__norvane_bridge as { checked?: boolean } | undefined)?.checked && !isMalformed(v)) noteAnswer(cmd, v);
    return v;
  }
  // The module's other exports stay live: the bridge's own tests read its state.
  return new Proxy(real, { get: (target, key) => (key === "invoke" ? invoke : Reflect.get(target, key)) });
});
afterEach(async () => {
  const { answerProblems } = await import("../testing/bridge");
  expect(answerProblems.splice(0), "respostas de teste fora da forma real").toEqual([]);
});

await loadLaterMessages();
