/// <reference types="vite/client" />
declare module "virtual:norvane-utilities.css";
// The style guard reads the sheets from disk, as the test runner hands them over empty; the
// page itself has no Node types.
declare module "node:fs" {
  export function readFileSync(path: string, encoding: "utf8"): string;
}
declare module "node:url" {
  export function fileURLToPath(url: URL): string;
}
