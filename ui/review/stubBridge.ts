// The bridge the view tests answer through: a table of answers by command (a value, a
// function of the arguments, or {__error} to reject), every call recorded in order.
export type Call = { cmd: string; args: Record<string, unknown> };
export const calls: Call[] = [];

export function bridge(answers: Record<string, unknown> = {}): void {
  calls.length = 0;
  window.__norvane_bridge = {
    async invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args: args as Record<string, unknown> });
      const a = answers[cmd];
      if (typeof a === "function") return (a as (x: unknown) => unknown)(args);
      if (a && typeof a === "object" && "__error" in a) throw (a as { __error: unknown }).__error;
      return a ?? null;
    },
  };
}
