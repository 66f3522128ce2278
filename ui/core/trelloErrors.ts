// How the page reads the Trello commands' error texts ("code: message"): one kind per
// code, and the fixed texts each view shows for them.
import { messageText as m } from "../frame/i18n";

export type TrelloErrorKind =
  | "invalid_token"
  | "rate_limited"
  | "offline"
  | "not_connected"
  | "no_api_key"
  | "invalid_api_key"
  | "http"
  | "keyring"
  | "other";

export interface TrelloUiError {
  kind: TrelloErrorKind;
  status: number | null;
  message: string;
}

const NAMED_KINDS = new Set(["invalid_token", "rate_limited", "offline", "not_connected", "no_api_key", "invalid_api_key"]);

/** The text of a rejection, whatever the bridge rejected with. */
export function rejectionMessage(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") return (err as { message: string }).message;
  return String(err);
}

/** The code of an error text: what precedes its first colon (the whole text without one), trimmed. */
export function errorCodeOf(text: string): string {
  const at = text.indexOf(":");
  return (at < 0 ? text : text.slice(0, at)).trim();
}

export function classifyTrelloError(err: unknown): TrelloUiError {
  const message = rejectionMessage(err);
  const code = errorCodeOf(message);
  const http = /^http_(\d{3})$/.exec(code);
  if (http) return { kind: "http", status: Number(http[1]), message };
  if (NAMED_KINDS.has(code)) return { kind: code as TrelloErrorKind, status: null, message };
  // The credentials live in the desktop's keyring: its failures are not the Trello's.
  if (code.startsWith("keychain")) return { kind: "keyring", status: null, message };
  return { kind: "other", status: null, message };
}

/** A keyring failure in the user's words: the part that failed, then what it said. */
export function keyringErrorText(e: TrelloUiError): string {
  const at = e.message.indexOf(": ");
  return m("trello.error.keyring", { message: at < 0 ? e.message : e.message.slice(at + 2) });
}

/** A stored error may be a classified one or, from older writers, a bare text. */
export function asUiError(value: unknown): TrelloUiError | null {
  if (value === null || value === undefined) return null;
  if (typeof value === "string") return classifyTrelloError(value);
  const v = value as Partial<TrelloUiError>;
  return typeof v.kind === "string" && typeof v.message === "string" ? (v as TrelloUiError) : classifyTrelloError(String(v.message ?? value));
}

/** The text of an error where the board (and the card sheet) shows it. */
export function boardErrorText(e: TrelloUiError): string {
  switch (e.kind) {
    case "rate_limited":
      return m("trello.error.rateLimited");
    case "offline":
      return m("trello.error.offline");
    case "http":
      return m("trello.error.http", { status: e.status ?? "" });
    case "invalid_token":
      return m("trello.error.invalidToken");
    case "not_connected":
      return m("trello.state.notConnected");
    case "no_api_key":
      return m("trello.error.noApiKey");
    case "keyring":
      return keyringErrorText(e);
    default:
      return m("trello.error.generic", { message: e.message });
  }
}

export type FormCause = "offline" | "rate_limited" | "write_permission_required" | "other";
export interface FormError {
  cause: FormCause;
  message: string;
}

export function formErrorOf(err: unknown): FormError {
  const message = rejectionMessage(err);
  const code = errorCodeOf(message);
  const cause: FormCause = code === "offline" || code === "rate_limited" || code === "write_permission_required" ? code : "other";
  return { cause, message };
}

/** The text of a form error record, for a creation or for the edit of a card. */
export function formErrorText(e: FormError, what: "create" | "update"): string {
  return m(`trello.form.${what}.${e.cause}`, { message: e.message });
}

/** Why the board's labels could not be read. */
export function labelLoadText(err: unknown): string {
  const code = errorCodeOf(rejectionMessage(err));
  if (code === "offline") return m("trello.labels.offline");
  if (code === "rate_limited") return m("trello.labels.rateLimited");
  if (code === "invalid_token") return m("trello.labels.invalidToken");
  const http = /^http_(\d{3})$/.exec(code);
  return m("trello.labels.other", { status: http ? http[1] : code });
}

/** The notice of a failed move: the card is back in its place. */
export function moveErrorText(err: unknown): string {
  const code = errorCodeOf(rejectionMessage(err));
  if (code === "write_permission_required") return m("trello.move.writePermission");
  const kind = classifyTrelloError(err).kind;
  if (kind === "rate_limited") return m("trello.move.rateLimited");
  if (kind === "offline") return m("trello.move.offline");
  return m("trello.move.other");
}

/** Why the comments of a card could not be read, by the code the detail carries. */
export function commentsErrorText(code: string): string {
  const http = /^http_(\d{3})$/.exec(code);
  if (http) return m("trello.sheet.comments.http", { status: http[1] });
  if (code === "rate_limited") return m("trello.sheet.comments.rateLimited");
  if (code === "offline") return m("trello.sheet.comments.offline");
  return m("trello.sheet.comments.other");
}
